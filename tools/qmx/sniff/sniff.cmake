# qmx sniff: a listen-only view of a bus, decoded.
add_library(qmx_sniff OBJECT ${QMX_TOOL_DIR}/sniff/sniff_commands.cpp)
target_link_libraries(qmx_sniff PUBLIC qmx_tool_commands)
