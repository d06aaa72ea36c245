# The tool's one portability layer: os.h's services and the listen-only
# serial device, one implementation file per system.
if(WIN32)
  set(QMX_OS_SOURCES os/os_win32.cpp os/bus_listen_win32.cpp)
else()
  set(QMX_OS_SOURCES os/os_posix.cpp os/bus_listen_posix.cpp)
endif()
list(TRANSFORM QMX_OS_SOURCES PREPEND ${QMX_TOOL_DIR}/)
add_library(qmx_os OBJECT ${QMX_OS_SOURCES})
target_link_libraries(qmx_os PUBLIC qmx_tool_base)
