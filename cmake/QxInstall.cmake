# `cmake --install`: the public headers, the shipped library, the host kit, the
# qx tool (installed by tools/qx), a CMake package (find_package(qx) gives
# qx::qx and qx::hostkit) and a pkg-config file (qx.pc).
include(CMakePackageConfigHelpers)

set(QX_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qx)

target_include_directories(qx INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(TARGETS qx EXPORT qxTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/qx DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(TARGET qxhostkit)
  # The host kit's headers include "hostkit/..." and "qx/...": both sit
  # directly under the installed include directory.
  set_target_properties(qxhostkit PROPERTIES EXPORT_NAME hostkit)
  target_include_directories(qxhostkit INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  install(TARGETS qxhostkit EXPORT qxTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/hostkit/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hostkit
    FILES_MATCHING PATTERN "*.h")
endif()

install(EXPORT qxTargets NAMESPACE qx:: DESTINATION ${QX_CMAKE_PACKAGE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/qxConfig.cmake.in
  ${CMAKE_BINARY_DIR}/qxConfig.cmake INSTALL_DESTINATION ${QX_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/qxConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/qxConfig.cmake ${CMAKE_BINARY_DIR}/qxConfigVersion.cmake
  DESTINATION ${QX_CMAKE_PACKAGE_DIR})

# qx.pc sits in <libdir>/pkgconfig: the prefix is one level up per component.
string(REGEX REPLACE "[^/]+" ".." QX_PC_UP "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
configure_file(${CMAKE_SOURCE_DIR}/cmake/qx.pc.in ${CMAKE_BINARY_DIR}/qx.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/qx.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
