# Debian packages through CPack (`make deb`): one package per install component.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qmxlib)
set(CPACK_PACKAGE_VENDOR "QMX Controls")
set(CPACK_PACKAGE_CONTACT "QMXLIB maintainers <qmxlib@controls.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Operate a QMX field controller over a serial line")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev tools python)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Dependencies between our own packages carry the exact version.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libqmxlib${PROJECT_VERSION_MAJOR})
set(CPACK_COMPONENT_LIB_DESCRIPTION
    "QMXLIB shared library\n Operates one QMX field controller over a serial line (Modbus RTU):\n identification, typed variables, expressions, jobs, recordings, firmware.")
# A shlibs file, so that programs built against the library depend on it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libqmxlib-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS lib)
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "QMXLIB development files\n The header, the pkg-config file, the CMake package (qmxlib::qmxlib)\n and the link for building programs against QMXLIB.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME qmx-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DEPENDS lib)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "QMXLIB command-line tool and controller simulator\n qmx drives a QMX field controller from a shell (or its built-in simulator);\n qmx-sim publishes a simulated controller on a pseudo-terminal.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-qmxlib)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_COMPONENT_PYTHON_DEPENDS lib)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS python3)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/cmake/pkg/python-control/prerm)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
    "Python binding of QMXLIB\n A ctypes binding over the QMXLIB exports: Controller, typed values, jobs,\n watch and record generators, firmware download.")

# The library's package lies in another staging folder while the tools are
# scanned; point dpkg-shlibdeps at it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CMAKE_BINARY_DIR}/_CPack_Packages/Linux/DEB/qmxlib-${PROJECT_VERSION}-Linux/lib${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})

include(CPack)
