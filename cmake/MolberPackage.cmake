# Installs the CMake package: find_package(Molber) below the install prefix.
include(CMakePackageConfigHelpers)
set(molber_package_dir lib/cmake/Molber)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/MolberConfig.cmake.in
  ${CMAKE_BINARY_DIR}/MolberConfig.cmake INSTALL_DESTINATION ${molber_package_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/MolberConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${CMAKE_BINARY_DIR}/MolberConfig.cmake ${CMAKE_BINARY_DIR}/MolberConfigVersion.cmake
  ${PROJECT_SOURCE_DIR}/cmake/MolberOnefile.cmake ${PROJECT_SOURCE_DIR}/cmake/MolberAppLibrary.cmake
  DESTINATION ${molber_package_dir})
# The toolchain file for cross-compiling an application against the package.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake DESTINATION share/molber)
