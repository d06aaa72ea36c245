# The tool's frame: the session (options, port, simulator), errors, output
# and progress, help texts, the reads the commands share (device_reads.h)
# and the command registry (commands.h). The commands' libraries come with
# it: qmx_tool_commands carries them.
add_library(qmx_tool_commands INTERFACE)
target_link_libraries(qmx_tool_commands INTERFACE qmx_tool_base qmxlib qmxsim CLI11::CLI11)
add_library(qmx_app OBJECT ${QMX_TOOL_DIR}/app/session.cpp ${QMX_TOOL_DIR}/app/common.cpp
                           ${QMX_TOOL_DIR}/app/device_reads.cpp
                           ${QMX_TOOL_DIR}/app/help_text.cpp)
target_link_libraries(qmx_app PUBLIC qmx_tool_commands)
