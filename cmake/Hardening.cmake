# Hardening for what ships: the packer (it reads files from anywhere) and the
# stub (it runs on users' machines unattended).
include(CheckCXXSourceCompiles)
include(CheckPIESupported)
check_pie_supported()

# Level 3 checks sizes known only at run time; it needs the C library's
# support, so it is used where the headers take it, else level 2. The stub's
# C library (musl) has no fortified functions: there the flag changes nothing.
set(CMAKE_REQUIRED_FLAGS "-O2 -D_FORTIFY_SOURCE=3")
check_cxx_source_compiles("
#include <cstdio>
#if !defined(__USE_FORTIFY_LEVEL) || __USE_FORTIFY_LEVEL < 3
#error level 3 not taken
#endif
int main() { return 0; }" VANDOLIN_HAS_FORTIFY_3)
unset(CMAKE_REQUIRED_FLAGS)
if(VANDOLIN_HAS_FORTIFY_3)
  set(VANDOLIN_FORTIFY_LEVEL 3)
else()
  set(VANDOLIN_FORTIFY_LEVEL 2)
endif()

# Control-flow protection: CET on x86-64, pointer authentication and BTI
# (hint instructions, no-ops on older processors) on aarch64.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(VANDOLIN_BRANCH_PROTECTION -mbranch-protection=standard)
else()
  set(VANDOLIN_BRANCH_PROTECTION -fcf-protection)
endif()

# _FORTIFY_SOURCE needs optimization, so not in Debug.
set(VANDOLIN_HARDENING_FLAGS
  -fstack-protector-strong -fstack-clash-protection ${VANDOLIN_BRANCH_PROTECTION}
  $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=${VANDOLIN_FORTIFY_LEVEL}>)
set(VANDOLIN_HARDENING_LINK_FLAGS -Wl,-z,relro,-z,now,-z,noexecstack)
