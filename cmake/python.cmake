# `make wheel`: a wheel of the Python binding that carries the shared library,
# built offline with Debian's python3-build, setuptools and wheel.
find_program(QMX_WHEEL_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(QMX_WHEEL_PYTHON AND NOT WIN32)
  set(QMX_WHEEL_DIR ${CMAKE_BINARY_DIR}/wheel)
  set(QMX_WHEEL_SRC ${QMX_WHEEL_DIR}/src)
  file(WRITE ${CMAKE_BINARY_DIR}/generated/wheel_install_paths.py
       "# The library lies beside the modules in the wheel.\n"
       "LIBRARY_FROM_PACKAGE = \"libqmxlib.so.${PROJECT_VERSION_MAJOR}\"\n"
       "VERSION = \"${PROJECT_VERSION}\"\n")
  add_custom_target(wheel
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${QMX_WHEEL_DIR}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QMX_WHEEL_SRC}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/python/qmxlib
            ${QMX_WHEEL_SRC}/qmxlib
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/python/setup.py ${QMX_WHEEL_SRC}/
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/doc/python.md ${QMX_WHEEL_SRC}/README.txt
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/generated/wheel_install_paths.py
            ${QMX_WHEEL_SRC}/qmxlib/_install_paths.py
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:qmxlib>
            ${QMX_WHEEL_SRC}/qmxlib/libqmxlib.so.${PROJECT_VERSION_MAJOR}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${QMX_WHEEL_SRC}/qmxlib/__pycache__
    COMMAND ${CMAKE_COMMAND} -E env PYTHONDONTWRITEBYTECODE=1
            ${QMX_WHEEL_PYTHON} -m build --wheel --no-isolation --outdir ${CMAKE_BINARY_DIR}
            ${QMX_WHEEL_SRC}
    DEPENDS qmxlib
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    COMMENT "Building the wheel of the Python binding")
endif()
