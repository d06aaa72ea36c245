# Install and packaging (native builds): the library, header, tools, man
# pages, completions, pkg-config file and CMake package in their components
# (lib, dev, tools, python), and the Debian packages made of them.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Installed programs find the library beside them, wherever the tree lands.
file(RELATIVE_PATH qmx_bin_to_lib /qmx/${CMAKE_INSTALL_BINDIR} /qmx/${CMAKE_INSTALL_LIBDIR})
set(QMX_INSTALL_RPATH "$ORIGIN/${qmx_bin_to_lib}")

install(TARGETS qmxlib EXPORT qmxlibTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_SKIP
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS qmxlib LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        NAMELINK_ONLY)
install(FILES include/qmxlib.h ${CMAKE_BINARY_DIR}/generated/qmxlib_version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# pkg-config: relocatable through ${pcfiledir}, so `cmake --install --prefix` works.
file(RELATIVE_PATH QMX_PC_TO_PREFIX /qmx/${CMAKE_INSTALL_LIBDIR}/pkgconfig /qmx)
string(REGEX REPLACE "/$" "" QMX_PC_TO_PREFIX "${QMX_PC_TO_PREFIX}")
configure_file(cmake/pkg/qmxlib.pc.in ${CMAKE_BINARY_DIR}/generated/qmxlib.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/generated/qmxlib.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# CMake package: find_package(qmxlib) gives qmxlib::qmxlib.
set(QMX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qmxlib)
install(EXPORT qmxlibTargets NAMESPACE qmxlib:: DESTINATION ${QMX_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/pkg/qmxlibConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/generated/qmxlibConfig.cmake
                              INSTALL_DESTINATION ${QMX_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/generated/qmxlibConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/generated/qmxlibConfig.cmake
              ${CMAKE_BINARY_DIR}/generated/qmxlibConfigVersion.cmake
        DESTINATION ${QMX_CMAKE_DIR} COMPONENT dev)

foreach(tool qmx qmx-sim)
  if(TARGET ${tool})
    set_target_properties(${tool} PROPERTIES INSTALL_RPATH "${QMX_INSTALL_RPATH}")
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()
install(FILES sim/scenarios/default.json DESTINATION ${CMAKE_INSTALL_DATADIR}/qmxlib/scenarios
        COMPONENT tools)
# Man pages: the sections the build wrote (there may be none).
install(DIRECTORY ${CMAKE_BINARY_DIR}/man/man1 DESTINATION ${CMAKE_INSTALL_MANDIR}
        COMPONENT tools OPTIONAL)
install(DIRECTORY ${CMAKE_BINARY_DIR}/man/man3 DESTINATION ${CMAKE_INSTALL_MANDIR}
        COMPONENT dev OPTIONAL)
# Each package's copyright and changelog, where Debian keeps them.
find_program(QMX_GZIP gzip)
if(QMX_GZIP)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/generated/changelog.Debian.gz
                     COMMAND ${QMX_GZIP} -9n -c ${CMAKE_CURRENT_SOURCE_DIR}/cmake/pkg/changelog
                             > ${CMAKE_BINARY_DIR}/generated/changelog.Debian.gz
                     DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/pkg/changelog)
  add_custom_target(qmx-changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/generated/changelog.Debian.gz)
  foreach(pair "lib|libqmxlib${PROJECT_VERSION_MAJOR}" "dev|libqmxlib-dev" "tools|qmx-tools"
               "python|python3-qmxlib")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 component)
    list(GET pair 1 package)
    install(FILES cmake/pkg/copyright ${CMAKE_BINARY_DIR}/generated/changelog.Debian.gz
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  endforeach()
endif()
# Completion where bash-completion, zsh and fish look for a package's scripts.
install(FILES ${CMAKE_BINARY_DIR}/completion/qmx
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT tools OPTIONAL)
install(FILES ${CMAKE_BINARY_DIR}/completion/_qmx
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT tools OPTIONAL)
install(FILES ${CMAKE_BINARY_DIR}/completion/qmx.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d COMPONENT tools OPTIONAL)

include(${PROJECT_SOURCE_DIR}/cmake/pkg/packaging.cmake)
