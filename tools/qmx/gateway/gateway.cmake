# qmx gateway: the controller as a Modbus TCP server. Its sockets are in the
# tool's POSIX layer; qmx.exe goes without it (no Winsock layer is written,
# and Debian has no libmodbus for mingw for the tests to use).
if(WIN32)
  message(STATUS "qmx gateway left out: the Windows build has no socket layer for it")
  return()
endif()
set(QMX_GATEWAY_DIR ${CMAKE_CURRENT_SOURCE_DIR}/qmx/gateway)
# The map, the cache and the answers call no library export: a library of
# their own, so that the tests reach them without a second copy of QMXLIB.
add_library(qmxgateway_core STATIC ${QMX_GATEWAY_DIR}/map.cpp ${QMX_GATEWAY_DIR}/cache.cpp
                                   ${QMX_GATEWAY_DIR}/server.cpp)
target_include_directories(qmxgateway_core PUBLIC ${QMX_GATEWAY_DIR})
find_package(Threads REQUIRED)
target_link_libraries(qmxgateway_core PUBLIC qmxcli_core Threads::Threads)
target_sources(qmx PRIVATE ${QMX_GATEWAY_DIR}/command.cpp)
target_link_libraries(qmx PRIVATE qmxgateway_core)
target_compile_definitions(qmx PRIVATE QMX_WITH_GATEWAY)
