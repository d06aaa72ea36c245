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

include(GNUInstallDirs)
# The Python binding, where Debian's python3 looks for modules: the
# distribution's folder under /usr, the version's folder elsewhere.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(QMX_PYTHON_DEFAULT lib/python3/dist-packages)
else()
  find_program(QMX_SYSTEM_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  set(QMX_PYTHON_DEFAULT lib/python3/dist-packages)
  if(QMX_SYSTEM_PYTHON)
    execute_process(COMMAND ${QMX_SYSTEM_PYTHON} -c
                    "import sys; print(f'{sys.version_info[0]}.{sys.version_info[1]}')"
                    OUTPUT_VARIABLE qmx_py_version OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(qmx_py_version)
      set(QMX_PYTHON_DEFAULT lib/python${qmx_py_version}/dist-packages)
    endif()
  endif()
endif()
set(QMX_PYTHON_DIR ${QMX_PYTHON_DEFAULT} CACHE STRING
    "Folder under the prefix for the Python binding")
file(RELATIVE_PATH QMX_PY_TO_LIB /qmx/${QMX_PYTHON_DIR}/qmxlib /qmx/${CMAKE_INSTALL_LIBDIR})
configure_file(cmake/pkg/_install_paths.py.in ${CMAKE_BINARY_DIR}/generated/_install_paths.py
               @ONLY)
file(GLOB qmx_python_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/python/qmxlib/*.py)
install(FILES ${qmx_python_sources} ${CMAKE_BINARY_DIR}/generated/_install_paths.py
        DESTINATION ${QMX_PYTHON_DIR}/qmxlib COMPONENT python)
