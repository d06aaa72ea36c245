# Value texts: the strict checks of a value for its type, and JSON from
# outside (MQTT, HTTP) read safely.
add_library(qmx_values OBJECT ${QMX_TOOL_DIR}/values/value_check.cpp
                              ${QMX_TOOL_DIR}/values/safe_json.cpp)
target_link_libraries(qmx_values PUBLIC qmx_tool_base)
