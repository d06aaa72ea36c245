# The Windows host programs and qmx.exe (included from the root file for a
# mingw build).
add_subdirectory(tests/windows)
# qmx.exe uses two header-only libraries of the build machine. Their
# folder (/usr/include) must not reach the cross compiler whole, or the
# machine's C library headers would shadow the Windows ones: the targets get
# a folder with just these two.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  find_package(CLI11 QUIET)
  find_package(nlohmann_json 3 QUIET)
endif()
# qmx.exe is built for x64 only.
if(CMAKE_SIZEOF_VOID_P EQUAL 8 AND TARGET CLI11::CLI11 AND TARGET nlohmann_json::nlohmann_json)
  set(QMX_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${QMX_HOST_HEADERS})
  foreach(pair "CLI11::CLI11|CLI/CLI.hpp|CLI" "nlohmann_json::nlohmann_json|nlohmann/json.hpp|nlohmann")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 target)
    list(GET pair 1 header)
    list(GET pair 2 folder)
    get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
    find_path(found ${header} PATHS ${dirs} /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    file(CREATE_LINK ${found}/${folder} ${QMX_HOST_HEADERS}/${folder} SYMBOLIC)
    set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${QMX_HOST_HEADERS})
    unset(found CACHE)
  endforeach()
  add_subdirectory(sim)
  add_subdirectory(tools)
endif()
