# The stub for aarch64, built from the same sources by a build of its own
# with Debian's cross compiler (gcc-aarch64-linux-gnu) and musl for arm64
# (musl-dev:arm64), both installed by scripts/setup. Without them the
# packer makes x86-64 programs only, and says so here.
include(ExternalProject)

# Fuzzing builds test the packer and the launcher's parts, not the stubs.
if(VANDOLIN_FUZZ)
  set(aarch64_default OFF)
else()
  set(aarch64_default ON)
endif()
option(VANDOLIN_AARCH64_STUB "Build the stub for aarch64 when its toolchain is installed" ${aarch64_default})
set(VANDOLIN_STUB_AARCH64 "${CMAKE_BINARY_DIR}/${VANDOLIN_LIBEXEC_REL}/stub-aarch64")

find_program(VANDOLIN_AARCH64_CXX aarch64-linux-gnu-g++)
set(aarch64_missing "")
if(NOT VANDOLIN_AARCH64_CXX)
  list(APPEND aarch64_missing g++-aarch64-linux-gnu)
endif()
if(NOT EXISTS /usr/lib/aarch64-linux-musl/rcrt1.o OR NOT EXISTS /usr/include/aarch64-linux-musl/stdio.h)
  list(APPEND aarch64_missing musl-dev:arm64)
endif()

if(VANDOLIN_AARCH64_STUB AND aarch64_missing)
  list(JOIN aarch64_missing " " missing_text)
  message(STATUS "Skipping the aarch64 stub: ${missing_text} not installed (scripts/setup installs them)")
elseif(VANDOLIN_AARCH64_STUB)
  string(REPLACE ";" "|" zstd_definitions "${VANDOLIN_STUB_ZSTD_DEFINITIONS}")
  # $(MAKE) joins the outer make's job server; a plain cmake --build would
  # build the second stub on one job.
  if(CMAKE_GENERATOR MATCHES "Makefiles")
    set(aarch64_build $(MAKE) launcher_stub)
  else()
    set(aarch64_build ${CMAKE_COMMAND} --build <BINARY_DIR> --target launcher_stub)
  endif()
  ExternalProject_Add(stub_aarch64
    LIST_SEPARATOR |
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/stub-aarch64
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/aarch64-linux-gnu.cmake
      -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
      -DVANDOLIN_STUB_ONLY=ON
      -DVANDOLIN_BUILD_TESTS=OFF
      -DVANDOLIN_WERROR=${VANDOLIN_WERROR}
      -DVANDOLIN_ZSTD_SOURCE_DIR=${VANDOLIN_ZSTD_SOURCE_DIR}
      "-DVANDOLIN_STUB_ZSTD_DEFINITIONS=${zstd_definitions}"
      -DVANDOLIN_STUB_OUTPUT=${VANDOLIN_STUB_AARCH64}
    BUILD_COMMAND ${aarch64_build}
    BUILD_BYPRODUCTS ${VANDOLIN_STUB_AARCH64}
    INSTALL_COMMAND ""
    # Its own build decides what changed.
    BUILD_ALWAYS ON)
  install(PROGRAMS ${VANDOLIN_STUB_AARCH64} DESTINATION ${VANDOLIN_LIBEXEC_REL})
endif()
