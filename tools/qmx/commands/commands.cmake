# One file per command family: <family>_commands.cpp.
set(QMX_COMMAND_FAMILIES variable device alarm watch record flash log trace sim demo completion)
set(QMX_COMMAND_SOURCES)
foreach(family ${QMX_COMMAND_FAMILIES})
  list(APPEND QMX_COMMAND_SOURCES ${QMX_TOOL_DIR}/commands/${family}_commands.cpp)
endforeach()
add_library(qmx_command_set OBJECT ${QMX_COMMAND_SOURCES})
target_link_libraries(qmx_command_set PUBLIC qmx_tool_commands)
