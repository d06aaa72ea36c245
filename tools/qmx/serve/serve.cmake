# qmx serve: the commissioning page. Built when the embedded HTTP server
# (libcpp-httplib-dev) and the chart library (libjs-dygraphs) are on the
# machine; the page, its script and the chart are compiled into the binary,
# so the page loads nothing from anywhere else.
if(WIN32)
  message(STATUS "qmx serve left out: the Windows build has no HTTP server library")
  return()
endif()
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(QMX_HTTPLIB QUIET IMPORTED_TARGET cpp-httplib)
endif()
find_file(QMX_DYGRAPH_JS dygraph.min.js PATHS /usr/share/javascript/dygraphs NO_DEFAULT_PATH)
find_file(QMX_DYGRAPH_CSS dygraph.min.css PATHS /usr/share/javascript/dygraphs NO_DEFAULT_PATH)
if(NOT QMX_HTTPLIB_FOUND OR NOT QMX_DYGRAPH_JS OR NOT QMX_DYGRAPH_CSS)
  message(STATUS "qmx serve left out: needs libcpp-httplib-dev and libjs-dygraphs")
  return()
endif()

set(QMX_SERVE_DIR ${QMX_TOOL_DIR}/serve)
set(QMX_SERVE_ASSETS
  ${QMX_SERVE_DIR}/page/index.html
  ${QMX_SERVE_DIR}/page/app.js
  ${QMX_SERVE_DIR}/page/style.css
  ${QMX_DYGRAPH_JS}
  ${QMX_DYGRAPH_CSS})
string(REPLACE ";" "|" QMX_SERVE_ASSET_LIST "${QMX_SERVE_ASSETS}")
set(QMX_SERVE_ASSETS_CPP ${CMAKE_CURRENT_BINARY_DIR}/serve_assets.cpp)
add_custom_command(
  OUTPUT ${QMX_SERVE_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -DOUT=${QMX_SERVE_ASSETS_CPP} "-DFILES=${QMX_SERVE_ASSET_LIST}"
          -P ${QMX_SERVE_DIR}/page/embed_assets.cmake
  DEPENDS ${QMX_SERVE_ASSETS} ${QMX_SERVE_DIR}/page/embed_assets.cmake
  COMMENT "Embedding the qmx serve page"
  VERBATIM)

# The parts without HTTP (access rules, the event hub) are a library of their
# own so that the unit tests reach them.
add_library(qmxserve_core STATIC ${QMX_SERVE_DIR}/access.cpp ${QMX_SERVE_DIR}/event_hub.cpp)
target_include_directories(qmxserve_core PUBLIC ${QMX_TOOL_DIR})
target_link_libraries(qmxserve_core PUBLIC Threads::Threads)

add_library(qmx_serve OBJECT ${QMX_SERVE_DIR}/serve_commands.cpp ${QMX_SERVE_DIR}/line_keeper.cpp
                             ${QMX_SERVE_DIR}/http_front.cpp ${QMX_SERVE_DIR}/guarded_server.cpp
                             ${QMX_SERVE_ASSETS_CPP})
target_link_libraries(qmx_serve PUBLIC qmx_tool_commands qmxserve_core PkgConfig::QMX_HTTPLIB)
target_link_libraries(qmx PRIVATE qmx_serve)
target_compile_definitions(qmx PRIVATE QMX_WITH_SERVE)
