# Installation. `cmake --install BUILD --prefix DIR` lays out:
#   lib/libjobkernels.so.<version>    the module (with its .so.<major> and .so links)
#   lib/libjkhost.so.<version>, lib/libjkhost.a   the host, shared and static
#   include/jobkernels/, include/jkhost/          the public headers
#   bin/jobkernels                                the command
#   lib/cmake/jobkernels/                         find_package(jobkernels CONFIG)
#   lib/pkgconfig/jobkernels.pc, jobkernels-host.pc
#   share/doc/jobkernels/                         README and notes
# Every path inside the tree is relative, so it works from any prefix.
include(CMakePackageConfigHelpers)
set(JK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/jobkernels)
set(JK_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The module's imported target carries its file and the record headers; an
# engine loads the file at run time rather than linking it.
target_include_directories(jobkernels INTERFACE
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS jobkernels jkhost jkhost_shared EXPORT jobkernelsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET jobkernels_tool)
  install(TARGETS jobkernels_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/jobkernels ${CMAKE_SOURCE_DIR}/host/include/jkhost
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
file(GLOB JK_DOCS ${CMAKE_SOURCE_DIR}/docs/*.md ${CMAKE_SOURCE_DIR}/docs/*.svg)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${JK_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(EXPORT jobkernelsTargets NAMESPACE jobkernels:: DESTINATION ${JK_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/package/jobkernelsConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/jobkernelsConfig.cmake INSTALL_DESTINATION ${JK_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/jobkernelsConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/jobkernelsConfig.cmake
  ${CMAKE_BINARY_DIR}/package/jobkernelsConfigVersion.cmake DESTINATION ${JK_CMAKE_DIR})

# pkg-config files find the prefix from their own place (${pcfiledir}).
file(RELATIVE_PATH JK_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" JK_PC_TO_PREFIX "${JK_PC_TO_PREFIX}")
set(JK_MODULE_SONAME libjobkernels.so.${PROJECT_VERSION_MAJOR})
foreach(pc jobkernels jobkernels-host)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/package/${pc}.pc.in ${CMAKE_BINARY_DIR}/package/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/package/${pc}.pc DESTINATION ${JK_PKGCONFIG_DIR})
endforeach()

# A Debian package of the installed tree: `cpack -G DEB` in the build folder
# (`make package`). Its dependencies are read off the installed binaries; the
# module has none.
set(CPACK_PACKAGE_NAME jobkernels)
set(CPACK_PACKAGE_VENDOR "jobkernels developers")
set(CPACK_PACKAGE_CONTACT "jobkernels developers <jobkernels@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CPU kernels for neural-network inference, run as engine jobs")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
include(CPack)
