# qmx snapshot: the controller's state in one file, and its comparison.
add_library(qmx_snapshot OBJECT ${QMX_TOOL_DIR}/snapshot/snapshot_commands.cpp)
target_link_libraries(qmx_snapshot PUBLIC qmx_tool_commands)
