cmake_minimum_required(VERSION 3.16)
# Fails when a source file of src/ includes a header of a higher layer, when
# a file of src/ lies in a folder that has no place in the order, or when a
# file below src/api includes the public header qmxlib.h or declares an
# extern "C" function: the exports and the published codes belong to src/api,
# the layers below use their own internal headers.
#
# Layers, lowest first (equal numbers: siblings, which may include each other):
#   platform < core < link < vars < expr, records < worker < ops, firmware < api
# where api holds every export and the start-up and shut-down that wire all the
# others together.
set(layer_platform 0)
set(layer_core 1)
set(layer_link 2)
set(layer_vars 3)
set(layer_expr 4)
set(layer_records 4)
set(layer_worker 5)
set(layer_ops 6)
set(layer_firmware 6)
set(layer_api 7)

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}/src" "${SOURCE_DIR}/src/*.cpp" "${SOURCE_DIR}/src/*.h")
set(violations "")
foreach(source IN LISTS sources)
  string(REGEX MATCH "^[a-z0-9_]+/" own "${source}")
  string(REGEX REPLACE "/$" "" own "${own}")
  if(own STREQUAL "" OR NOT DEFINED layer_${own})
    string(APPEND violations "  ${source}: lies in no layer (give its folder a place above)\n")
    continue()
  endif()
  if(NOT own STREQUAL "api")
    file(STRINGS "${SOURCE_DIR}/src/${source}" public
         REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]qmxlib\\.h[\">]")
    foreach(line IN LISTS public)
      string(APPEND violations "  ${source}: ${line} (the public header is for src/api only)\n")
    endforeach()
    file(STRINGS "${SOURCE_DIR}/src/${source}" exports REGEX "extern[ \t]+\"C\"")
    foreach(line IN LISTS exports)
      string(APPEND violations "  ${source}: ${line} (exports live in src/api)\n")
    endforeach()
  endif()
  file(STRINGS "${SOURCE_DIR}/src/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
    if(header MATCHES "^\\.\\./")
      string(APPEND violations "  ${source}: ${line} (name the folder, not ../)\n")
      continue()
    endif()
    if(NOT header MATCHES "^([a-z0-9_]+)/")
      continue()  # a header of the same folder or the public header
    endif()
    set(other "${CMAKE_MATCH_1}")
    if(DEFINED layer_${other} AND layer_${other} GREATER layer_${own})
      string(APPEND violations "  ${source}: ${line}\n")
    endif()
  endforeach()
endforeach()
if(violations)
  message(FATAL_ERROR "includes from a lower layer to a higher one:\n${violations}")
endif()
