# qmx snapshot: a scenario for the simulator made from a live controller.
add_library(qmx_snapshot OBJECT ${QMX_TOOL_DIR}/snapshot/snapshot_commands.cpp
                                ${QMX_TOOL_DIR}/snapshot/snapshotter.cpp
                                ${QMX_TOOL_DIR}/snapshot/trace_capture.cpp)
target_link_libraries(qmx_snapshot PUBLIC qmx_tool_commands)
