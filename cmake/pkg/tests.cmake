# Tests of what a host author uses: the example, the installed tree and its
# consumers, the export list, and the Python binding.
set(QMX_PKG_TESTS ${CMAKE_SOURCE_DIR}/tests/install)
set(QMX_SIM_SPEC "COM1:115200,E,8,1@0xF7")
find_program(QMX_DEBIAN_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT QMX_DEBIAN_PYTHON)
  set(QMX_DEBIAN_PYTHON python3)
endif()

add_test(NAME package.exports
         COMMAND ${QMX_DEBIAN_PYTHON} ${QMX_PKG_TESTS}/check_exports.py
                 ${CMAKE_SOURCE_DIR}/include/qmxlib.h ${CMAKE_SOURCE_DIR}/src/qmxlib.def
                 ${CMAKE_SOURCE_DIR}/doc/reference.md $<TARGET_FILE:qmxlib>)

add_test(NAME package.reference
         COMMAND ${QMX_DEBIAN_PYTHON} ${CMAKE_SOURCE_DIR}/doc/make_reference.py --check)

# The decorated export list for MSVC on 32-bit Windows, checked against what a
# 32-bit compiler makes of the header (when one is installed).
find_program(QMX_I686_CC NAMES i686-w64-mingw32-gcc)
if(QMX_I686_CC)
  add_test(NAME package.x86_def
           COMMAND ${QMX_PKG_TESTS}/check_x86_def.sh ${CMAKE_SOURCE_DIR} ${QMX_I686_CC})
  set_tests_properties(package.x86_def PROPERTIES TIMEOUT 60)
endif()

add_test(NAME package.example
         COMMAND ${QMX_PKG_TESTS}/with_sim.sh $<TARGET_FILE:qmx-sim>
                 $<TARGET_FILE:host_example> ${QMX_SIM_SPEC})

# Instrumented builds cannot be linked by plain cc or loaded into python3.
if(NOT QMX_SANITIZE AND NOT QMX_FUZZ)
  # The README's first C program, built and run as the README shows it.
  add_test(NAME package.readme_program
           COMMAND ${QMX_PKG_TESTS}/readme_program.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}
                   $<TARGET_FILE:qmx-sim>)
  set(QMX_TEST_PREFIX ${CMAKE_BINARY_DIR}/install-test)
  add_test(NAME package.install
           COMMAND ${QMX_PKG_TESTS}/install_tree.sh ${CMAKE_BINARY_DIR} ${QMX_TEST_PREFIX})
  set_tests_properties(package.install PROPERTIES FIXTURES_SETUP qmx_installed)
  foreach(kind pkgconfig find_package)
    add_test(NAME package.consumer_${kind}
             COMMAND ${QMX_PKG_TESTS}/consumers.sh ${kind} ${CMAKE_SOURCE_DIR} ${QMX_TEST_PREFIX}
                     ${CMAKE_BINARY_DIR}/consumer-${kind})
    set_tests_properties(package.consumer_${kind} PROPERTIES FIXTURES_REQUIRED qmx_installed)
  endforeach()

  # pytest's own exit codes (5: no tests collected) fail the test like any non-zero.
  set(QMX_PYTEST ${QMX_DEBIAN_PYTHON} -m pytest -q -p no:cacheprovider)
  set(QMX_PYTHON_ENV PYTHONDONTWRITEBYTECODE=1)
  foreach(suite controller errors aio lines vocabulary schema)
    add_test(NAME python.${suite}
             COMMAND ${QMX_PYTEST} ${CMAKE_SOURCE_DIR}/python/tests/test_${suite}.py)
    set_tests_properties(python.${suite} PROPERTIES
      ENVIRONMENT "${QMX_PYTHON_ENV};QMX_SIM=$<TARGET_FILE:qmx-sim>;QMXLIB_LIBRARY=$<TARGET_FILE:qmxlib>"
      TIMEOUT 300
      LABELS python)
  endforeach()
  # The wheel in a fresh virtual environment, without the network.
  if(TARGET wheel)
    add_test(NAME python.wheel
             COMMAND ${QMX_PKG_TESTS}/wheel_test.sh ${CMAKE_BINARY_DIR} $<TARGET_FILE:qmx-sim>
                     ${CMAKE_SOURCE_DIR})
    set_tests_properties(python.wheel PROPERTIES LABELS python TIMEOUT 300 RUN_SERIAL FALSE)
  endif()
  # The whole Python suite once more with the installed binding, which loads
  # the installed library by itself, against the installed simulator.
  add_test(NAME python.installed
           COMMAND ${QMX_PYTEST} ${CMAKE_SOURCE_DIR}/python/tests/test_installed.py
                   ${CMAKE_SOURCE_DIR}/python/tests/test_errors.py
                   ${CMAKE_SOURCE_DIR}/python/tests/test_controller.py)
  set_tests_properties(python.installed PROPERTIES
    ENVIRONMENT "${QMX_PYTHON_ENV};QMX_SIM=${QMX_TEST_PREFIX}/bin/qmx-sim;QMXLIB_INSTALLED_PREFIX=${QMX_TEST_PREFIX};QMXLIB_PYTHON=installed;PYTHONPATH=${QMX_TEST_PREFIX}/${QMX_PYTHON_DIR}"
    FIXTURES_REQUIRED qmx_installed LABELS python TIMEOUT 300)
endif()

# `ctest -L package` selects them all.
foreach(test package.exports package.reference package.example package.readme_program package.install
             package.consumer_pkgconfig package.consumer_find_package)
  if(TEST ${test})
    set_tests_properties(${test} PROPERTIES TIMEOUT 120 LABELS package)
  endif()
endforeach()
if(TEST package.x86_def)
  set_tests_properties(package.x86_def PROPERTIES LABELS package)
endif()
