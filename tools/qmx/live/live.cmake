# The shared feeds of the long-running commands: the Watcher (supervision,
# changes, data sets, link state), the library's change news, the frame
# feed and the log tap.
add_library(qmx_live OBJECT ${QMX_TOOL_DIR}/live/watcher.cpp ${QMX_TOOL_DIR}/live/news.cpp
                            ${QMX_TOOL_DIR}/live/frame_feed.cpp ${QMX_TOOL_DIR}/live/log_tap.cpp)
target_link_libraries(qmx_live PUBLIC qmx_tool_commands)
