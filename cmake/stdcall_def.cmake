# Writes the 32-bit module definition: every export of the undecorated .def
# with the __stdcall decoration that the public header gives it
# ("QMX_Open@4 @16"). The decoration is read from a compiled probe that takes
# the address of each function through the header's own prototypes, so the
# sizes always agree with what a host compiles against.
#
# cmake -DCOMPILER=... -DNM=... -DINCLUDE_DIR=... -DDEF_IN=... -DDEF_OUT=... -DWORK_DIR=... -P stdcall_def.cmake
foreach(var COMPILER NM INCLUDE_DIR DEF_IN DEF_OUT WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "stdcall_def.cmake: ${var} is not set")
  endif()
endforeach()

file(STRINGS "${DEF_IN}" def_lines)
set(names)
set(ordinals)
foreach(line IN LISTS def_lines)
  if(line MATCHES "^[ \t]*([A-Za-z_][A-Za-z0-9_]*)[ \t]+@([0-9]+)")
    list(APPEND names "${CMAKE_MATCH_1}")
    list(APPEND ordinals "${CMAKE_MATCH_2}")
  endif()
endforeach()
list(LENGTH names count)
if(count EQUAL 0)
  message(FATAL_ERROR "stdcall_def.cmake: no exports in ${DEF_IN}")
endif()

set(probe "#include \"qmxlib.h\"\nvoid* const qmx_export_probe[] = {\n")
foreach(name IN LISTS names)
  string(APPEND probe "  (void*)&${name},\n")
endforeach()
string(APPEND probe "};\n")
file(MAKE_DIRECTORY "${WORK_DIR}")
file(WRITE "${WORK_DIR}/stdcall_probe.c" "${probe}")
execute_process(
  COMMAND "${COMPILER}" -c "-I${INCLUDE_DIR}" "${WORK_DIR}/stdcall_probe.c" -o "${WORK_DIR}/stdcall_probe.o"
  RESULT_VARIABLE compiled)
if(NOT compiled EQUAL 0)
  message(FATAL_ERROR "stdcall_def.cmake: the probe does not compile")
endif()
execute_process(COMMAND "${NM}" -u "${WORK_DIR}/stdcall_probe.o" OUTPUT_VARIABLE symbols
                RESULT_VARIABLE listed)
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "stdcall_def.cmake: ${NM} failed")
endif()

get_filename_component(def_name "${DEF_IN}" NAME)
set(out "; Generated from ${def_name} and qmxlib.h: the 32-bit exports with their\n")
string(APPEND out "; __stdcall decoration. The DLL exports the names without it.\n")
string(APPEND out "LIBRARY QMXLIB.dll\nEXPORTS\n")
math(EXPR last "${count} - 1")
foreach(index RANGE ${last})
  list(GET names ${index} name)
  list(GET ordinals ${index} ordinal)
  # __stdcall: _Name@bytes; a function without the decoration would be __cdecl.
  if(symbols MATCHES "_${name}(@[0-9]+)[\r\n]")
    string(APPEND out "  ${name}${CMAKE_MATCH_1} @${ordinal}\n")
  else()
    message(FATAL_ERROR "stdcall_def.cmake: ${name} is not __stdcall in qmxlib.h")
  endif()
endforeach()
file(WRITE "${DEF_OUT}.tmp" "${out}")
# Replaced only when it changed, so that an unchanged header relinks nothing.
execute_process(COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${DEF_OUT}.tmp" "${DEF_OUT}")
file(REMOVE "${DEF_OUT}.tmp")
