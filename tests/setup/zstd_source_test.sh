#!/usr/bin/env bash
# scripts/zstd-source against stub apt tools on PATH, offline: the machine's
# sources list versions they do not all serve, and the fetch must take the
# best one that downloads, or fail naming what it tried.
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stubs=$work/bin
mkdir -p "$stubs"

# SERVED: the versions the stub archive holds; INSTALLED: libzstd-dev's.
cat > "$stubs/apt-cache" <<'STUB'
#!/bin/sh
[ "$1 $2" = "showsrc libzstd" ] || exit 100
printf 'Package: libzstd\nVersion: 1.5.4+dfsg2-5\n\nPackage: libzstd\nVersion: 1.5.4+dfsg2-5+deb12u1\n\n'
printf 'Package: zstd-other\nVersion: 9.9-1\n'
STUB
cat > "$stubs/dpkg-query" <<'STUB'
#!/bin/sh
[ -n "$INSTALLED" ] || exit 1
printf '%s' "$INSTALLED"
STUB
cat > "$stubs/apt-get" <<'STUB'
#!/bin/sh
[ "$1 $2" = "source -qq" ] || exit 100
version=${3#libzstd=}
echo "$version" >> "$CALLS"
for served in $SERVED; do
  if [ "$served" = "$version" ]; then
    mkdir -p libzstd-1.5.4+dfsg2/lib && echo "/* $version */" > libzstd-1.5.4+dfsg2/lib/zstd.h
    exit 0
  fi
done
echo "E: Failed to fetch libzstd_$version.dsc  404  Not Found" >&2
exit 100
STUB
chmod +x "$stubs"/*

failures=0
# check NAME INSTALLED SERVED EXPECT_RC EXPECT_HEADER EXPECT_CALLS EXPECT_LINE
check() {
  local name=$1 rc=0 target=$work/$1/libzstd-source
  export INSTALLED=$2 SERVED=$3 CALLS=$work/$1.calls
  : > "$CALLS"
  PATH=$stubs:$PATH bash "$source_dir/scripts/zstd-source" "$target" > "$work/$name.out" 2>&1 || rc=$?
  local header="" calls
  [[ -f $target/lib/zstd.h ]] && header=$(cat "$target/lib/zstd.h")
  calls=$(tr '\n' ' ' < "$CALLS")
  if [[ $rc != "$4" || $header != "$5" || $calls != "$6" ]] || { [[ -n $7 ]] && ! grep -qF -- "$7" "$work/$name.out"; }; then
    echo "FAIL $name: rc $rc, header '$header', calls '$calls', output:"; cat "$work/$name.out"
    failures=$((failures + 1))
  else
    echo "ok $name"
  fi
}

new=1.5.4+dfsg2-5+deb12u1 old=1.5.4+dfsg2-5
check newest-not-served "$new" "$old" 0 "/* $old */" "$new $old " "Fetched Debian's zstd source $old"
check installed-first "$old" "$old $new" 0 "/* $old */" "$old " "source $old into"
check nothing-installed "" "$old $new" 0 "/* $new */" "$new " "source $new into"
check none-served "$new" "" 1 "" "$new $old " "(tried $new $old)"

# A source already in place is kept and nothing is fetched.
mkdir -p "$work/present/libzstd-source/lib" && echo kept > "$work/present/libzstd-source/lib/zstd.h"
check present "$new" "$new" 0 "kept" "" ""

if ((failures > 0)); then echo "$failures failed"; exit 1; fi
