# qmx bridge: the controller on an MQTT broker, over Debian's libmosquitto
# (qmx.exe goes without it).
if(WIN32)
  return()
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(MOSQUITTO REQUIRED IMPORTED_TARGET GLOBAL libmosquitto)
add_library(qmx_bridge OBJECT
  ${QMX_TOOL_DIR}/bridge/bridge_commands.cpp
  ${QMX_TOOL_DIR}/bridge/bridge.cpp
  ${QMX_TOOL_DIR}/bridge/bridge_config.cpp
  ${QMX_TOOL_DIR}/bridge/bridge_payloads.cpp
  ${QMX_TOOL_DIR}/bridge/mqtt_link.cpp)
target_link_libraries(qmx_bridge PUBLIC qmx_tool_commands)
target_compile_definitions(qmx_tool_commands INTERFACE QMX_HAVE_BRIDGE=1)
target_link_libraries(qmx_tool_commands INTERFACE PkgConfig::MOSQUITTO)
