# Installing vandolin as a CMake package and as a Debian package.
#
# The packer finds its stub at <bin>/../lib/vandolin, so both stay
# below lib/ whatever CMAKE_INSTALL_LIBDIR says; the CMake package files sit
# beside them in lib/cmake/vandolin, where find_package looks under a prefix.
include(CMakePackageConfigHelpers)

set(VANDOLIN_CMAKE_DIR "lib/cmake/vandolin")
set(VANDOLIN_PACKAGE_FILES
  ${CMAKE_CURRENT_LIST_DIR}/vandolinConfig.cmake
  ${CMAKE_CURRENT_LIST_DIR}/vandolinAddProgram.cmake)

# Before 1.0 a minor version may break what users rely on. The packer runs on
# the build machine, so the consumer's architecture does not matter.
write_basic_package_version_file(
  ${CMAKE_BINARY_DIR}/${VANDOLIN_CMAKE_DIR}/vandolinConfigVersion.cmake
  COMPATIBILITY SameMinorVersion
  ARCH_INDEPENDENT)

install(EXPORT vandolinTargets NAMESPACE vandolin:: DESTINATION ${VANDOLIN_CMAKE_DIR})
install(FILES ${VANDOLIN_PACKAGE_FILES}
              ${CMAKE_BINARY_DIR}/${VANDOLIN_CMAKE_DIR}/vandolinConfigVersion.cmake
        DESTINATION ${VANDOLIN_CMAKE_DIR})

# The same package from the build tree: -Dvandolin_DIR=<build>/lib/cmake/vandolin
# or CMAKE_PREFIX_PATH=<build>.
export(EXPORT vandolinTargets NAMESPACE vandolin::
       FILE ${CMAKE_BINARY_DIR}/${VANDOLIN_CMAKE_DIR}/vandolinTargets.cmake)
foreach(file IN LISTS VANDOLIN_PACKAGE_FILES)
  get_filename_component(file_name "${file}" NAME)
  configure_file("${file}" ${CMAKE_BINARY_DIR}/${VANDOLIN_CMAKE_DIR}/${file_name} COPYONLY)
endforeach()

# cpack -G DEB. The packer needs its shared libraries and nothing else: it
# writes every program itself from the stub, which is static.
set(CPACK_PACKAGE_NAME vandolin)
set(CPACK_PACKAGE_VENDOR "vandolin developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "one-file launcher: packs an application directory into one executable")
set(CPACK_PACKAGE_DESCRIPTION
    "vandolin packs an application directory into a single executable that unpacks it into a fresh directory on every start, runs its main program and removes the directory again.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "vandolin developers <vandolin@localhost>")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# Versions as dpkg-shlibdeps gives them for the packer on Debian 12.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libnettle8, libstdc++6 (>= 11), libzstd1 (>= 1.5.2)")
include(CPack)
