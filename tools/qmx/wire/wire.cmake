# The line: frame decoding, the Modbus function table, the bus framer, the
# saved frame log and the port set-up.
add_library(qmx_wire OBJECT
  ${QMX_TOOL_DIR}/wire/frame_decode.cpp
  ${QMX_TOOL_DIR}/wire/modbus_functions.cpp
  ${QMX_TOOL_DIR}/wire/bus_framer.cpp
  ${QMX_TOOL_DIR}/wire/saved_log.cpp
  ${QMX_TOOL_DIR}/wire/port_setup.cpp)
target_link_libraries(qmx_wire PUBLIC qmx_tool_base)
