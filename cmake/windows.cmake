# The Windows DLL (included from src/CMakeLists.txt for a mingw build): its
# name, the export table at the ordinals of src/qmxlib.def, and for 32 bits
# the decorated import library.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  # 32-bit: the functions are __stdcall. The DLL exports them undecorated at
  # the ordinals of src/qmxlib.def (hosts load them by name and ordinal),
  # while a host compiled against qmxlib.h looks for _QMX_Open@4: the import
  # library must map the decorated names to the undecorated exports.
  set(QMX_DEF32 ${CMAKE_BINARY_DIR}/QMXLIB.def)
  add_custom_command(
    OUTPUT ${QMX_DEF32}
    COMMAND ${CMAKE_COMMAND} -DCOMPILER=${CMAKE_C_COMPILER} -DNM=${CMAKE_NM}
            -DINCLUDE_DIR=${PROJECT_SOURCE_DIR}/include
            -DDEF_IN=${PROJECT_SOURCE_DIR}/src/qmxlib.def -DDEF_OUT=${QMX_DEF32}
            -DWORK_DIR=${CMAKE_BINARY_DIR}/CMakeFiles/stdcall_def
            -P ${PROJECT_SOURCE_DIR}/cmake/stdcall_def.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/include/qmxlib.h ${PROJECT_SOURCE_DIR}/src/qmxlib.def
            ${PROJECT_SOURCE_DIR}/cmake/stdcall_def.cmake
    COMMENT "Decorating the 32-bit exports")
  target_sources(qmxlib PRIVATE ${QMX_DEF32})
  target_link_options(qmxlib PRIVATE -Wl,--kill-at)
  # ld's own import library from a --kill-at link carries the undecorated
  # names; dlltool -k writes the decorated ones that import the undecorated.
  find_program(QMX_DLLTOOL NAMES ${TOOLCHAIN_PREFIX}-dlltool dlltool REQUIRED)
  add_custom_command(TARGET qmxlib POST_BUILD
    COMMAND ${QMX_DLLTOOL} -k -d ${QMX_DEF32} -D QMXLIB.dll -l $<TARGET_LINKER_FILE:qmxlib>
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    COMMENT "Writing the 32-bit import library with decorated names")
else()
  target_sources(qmxlib PRIVATE ${PROJECT_SOURCE_DIR}/src/qmxlib.def)
endif()
set_target_properties(qmxlib PROPERTIES OUTPUT_NAME QMXLIB PREFIX "")
# The DLL must stand alone: no libgcc/libstdc++/winpthread DLLs beside it.
target_link_options(qmxlib PRIVATE -static -static-libgcc -static-libstdc++)
