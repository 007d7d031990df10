# The toolchain of the stub: the launcher compiled against musl (Debian's
# musl-dev) instead of glibc, and a zstd decoder compiled from Debian's zstd
# source package, linked into one static position-independent executable.
#
# scripts/setup installs musl-tools and unpacks `apt-get source libzstd` into
# VANDOLIN_ZSTD_SOURCE_DIR; nothing of it is committed.
set(VANDOLIN_ZSTD_SOURCE_DIR "$ENV{HOME}/.cache/vandolin-build/libzstd-source"
    CACHE PATH "Debian's zstd source package, unpacked (scripts/setup fetches it)")
if(NOT EXISTS "${VANDOLIN_ZSTD_SOURCE_DIR}/lib/zstd.h")
  message(FATAL_ERROR "No zstd source in ${VANDOLIN_ZSTD_SOURCE_DIR}: run scripts/setup, which fetches it "
                      "with apt-get source libzstd, or set VANDOLIN_ZSTD_SOURCE_DIR")
endif()

# The machine the stub runs on is the compiler's: x86_64, or aarch64 when
# cmake/aarch64-linux-gnu.cmake cross compiles it (musl-dev:arm64).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(VANDOLIN_STUB_MACHINE aarch64)
else()
  set(VANDOLIN_STUB_MACHINE x86_64)
endif()
find_path(MUSL_INCLUDE_DIR stdio.h PATHS /usr/include/${VANDOLIN_STUB_MACHINE}-linux-musl NO_DEFAULT_PATH
          NO_CMAKE_FIND_ROOT_PATH)
find_path(MUSL_LIB_DIR rcrt1.o PATHS /usr/lib/${VANDOLIN_STUB_MACHINE}-linux-musl NO_DEFAULT_PATH
          NO_CMAKE_FIND_ROOT_PATH)
if(NOT MUSL_INCLUDE_DIR OR NOT MUSL_LIB_DIR)
  message(FATAL_ERROR "musl for ${VANDOLIN_STUB_MACHINE} is missing: apt-get install musl-tools musl-dev "
                      "(scripts/setup does)")
endif()
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE compiler_include OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
foreach(file crtbeginS.o crtendS.o)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=${file}
                  OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE ".o" "" key "${file}")
  set(MUSL_STUB_${key} "${found}")
endforeach()
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-libgcc-file-name
                OUTPUT_VARIABLE MUSL_STUB_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

# Only musl's headers and the compiler's own (stddef.h, stdarg.h): libstdc++'s
# are configured for glibc, and the launcher needs none of them.
set(MUSL_C_FLAGS -nostdinc "SHELL:-isystem ${MUSL_INCLUDE_DIR}" "SHELL:-isystem ${compiler_include}")
set(MUSL_CXX_FLAGS -nostdinc -nostdinc++ "SHELL:-isystem ${MUSL_INCLUDE_DIR}" "SHELL:-isystem ${compiler_include}")
if(VANDOLIN_STUB_MACHINE STREQUAL "aarch64")
  # Atomics inline: libgcc's outlined ones ask glibc's getauxval which
  # instructions the processor has.
  list(APPEND MUSL_C_FLAGS -mno-outline-atomics)
  list(APPEND MUSL_CXX_FLAGS -mno-outline-atomics)
endif()

# The decoder alone, no legacy formats, as libzstd's own build compiles it.
set(zstd_lib "${VANDOLIN_ZSTD_SOURCE_DIR}/lib")
add_library(stub_zstd OBJECT
  ${zstd_lib}/common/entropy_common.c
  ${zstd_lib}/common/error_private.c
  ${zstd_lib}/common/fse_decompress.c
  ${zstd_lib}/common/xxhash.c
  ${zstd_lib}/common/zstd_common.c
  ${zstd_lib}/decompress/huf_decompress.c
  ${zstd_lib}/decompress/zstd_ddict.c
  ${zstd_lib}/decompress/zstd_decompress.c
  ${zstd_lib}/decompress/zstd_decompress_block.c)
if(VANDOLIN_STUB_MACHINE STREQUAL "x86_64")
  # Its Huffman loops in assembly; other machines take the C ones.
  enable_language(ASM)
  target_sources(stub_zstd PRIVATE ${zstd_lib}/decompress/huf_decompress_amd64.S)
endif()
target_compile_definitions(stub_zstd PRIVATE ZSTD_LEGACY_SUPPORT=0 ZSTD_MULTITHREAD=0 XXH_NAMESPACE=ZSTD_
                           ${VANDOLIN_STUB_ZSTD_DEFINITIONS})
# Someone else's code: its warnings are not ours to fix.
# Hardened like the launcher, but for the stack protector, whose checks
# would sit in the decoder's hot loops.
target_compile_options(stub_zstd PRIVATE ${MUSL_C_FLAGS} -O3 -w -fstack-clash-protection
                       ${VANDOLIN_BRANCH_PROTECTION})
add_library(stub_zstd_headers INTERFACE)
target_include_directories(stub_zstd_headers SYSTEM INTERFACE ${zstd_lib})

# link_musl_stub(OUTPUT file OBJECTS objects... DEPENDS targets... LINKER_SCRIPT file)
# Static-pie: the start code relocates the image itself, so there is no
# interpreter and no NEEDED entry. Stripped, so the stub holds no build paths.
function(link_musl_stub)
  cmake_parse_arguments(L "" "OUTPUT;LINKER_SCRIPT" "OBJECTS;DEPENDS" ${ARGN})
  get_filename_component(dir "${L_OUTPUT}" DIRECTORY)
  add_custom_command(
    OUTPUT ${L_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
    COMMAND ${CMAKE_C_COMPILER} -nostdlib -static-pie -o ${L_OUTPUT}
            ${MUSL_LIB_DIR}/rcrt1.o ${MUSL_LIB_DIR}/crti.o ${MUSL_STUB_crtbeginS}
            ${L_OBJECTS}
            ${MUSL_LIB_DIR}/libc.a ${MUSL_STUB_LIBGCC} ${MUSL_STUB_crtendS} ${MUSL_LIB_DIR}/crtn.o
            -Wl,-T,${L_LINKER_SCRIPT} -Wl,--gc-sections -Wl,-s -Wl,--build-id=none
            -Wl,-z,relro,-z,now,-z,noexecstack,-z,separate-code
    # The targets too: objects alone do not order a parallel build.
    DEPENDS ${L_DEPENDS} ${L_OBJECTS} ${L_LINKER_SCRIPT}
    COMMAND_EXPAND_LISTS
    COMMENT "Linking the stub")
endfunction()
