# qmx gateway: the controller as a Modbus TCP server. Its sockets are in the
# tool's POSIX layer; qmx.exe goes without it (no Winsock layer is written,
# and Debian has no libmodbus for mingw for the tests to use).
if(WIN32)
  message(STATUS "qmx gateway left out: the Windows build has no socket layer for it")
  return()
endif()
set(QMX_GATEWAY_DIR ${QMX_TOOL_DIR}/gateway)
# The map, the cache and the answers call no library export: a library of
# their own, so that the tests reach them without a second copy of QMXLIB.
add_library(qmxgateway_core STATIC ${QMX_GATEWAY_DIR}/map.cpp ${QMX_GATEWAY_DIR}/cache.cpp
                                   ${QMX_GATEWAY_DIR}/server.cpp)
target_link_libraries(qmxgateway_core PUBLIC qmxcli_core)
add_library(qmx_gateway OBJECT ${QMX_GATEWAY_DIR}/gateway_commands.cpp)
target_link_libraries(qmx_gateway PUBLIC qmx_tool_commands qmxgateway_core)
target_link_libraries(qmx PRIVATE qmx_gateway)
target_compile_definitions(qmx PRIVATE QMX_WITH_GATEWAY)
