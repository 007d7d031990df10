#!/usr/bin/env bash
# examples/native-app built against the package in the build tree (the
# installed one is the consumer test's): its program finds its own shared
# library through $ORIGIN in the unpacked tree.
# Usage: native_app_test.sh BUILD_DIR SOURCE_DIR WORK_DIR
set -euo pipefail
vandolin_build=$1 source=$2 work=$3
. "$source/tests/install/common.sh"

build="$work/native-app"
rm -rf "$work"
mkdir -p "$work"
cmake -S "$source/examples/native-app" -B "$build" -DCMAKE_PREFIX_PATH="$vandolin_build" >/dev/null
cmake --build "$build" -j2 >"$work/native-build.log" 2>&1 || { cat "$work/native-build.log"; fail "build failed"; }

export XDG_CACHE_HOME="$work/native-cache"
printf 'the cat and the dog and the cat\nof mice and a cat\n' > "$work/words.txt"
out=$("$build/onefile/wordfreq" -n 2 "$work/words.txt" 2>"$work/stderr")
expect_eq "top words" $'3 cat\n1 dog' "$out"
# The library came from the unpacked tree, not from the build tree.
expect_contains "library location" "$XDG_CACHE_HOME/vandolin/" "$(cat "$work/stderr")"
expect_contains "stop words found beside the program" "(21 stop words" "$(cat "$work/stderr")"
[[ -z "$(ls -A "$XDG_CACHE_HOME/vandolin")" ]] || fail "the run left its tree behind"

# PORTABLE: the C++ runtime is carried; the program's own library is not.
portable="$work/native-portable"
cmake -S "$source/examples/native-app" -B "$portable" -DCMAKE_PREFIX_PATH="$vandolin_build" \
  -DWORDFREQ_PORTABLE=ON >/dev/null
cmake --build "$portable" -j2 >"$work/portable-build.log" 2>&1 || { cat "$work/portable-build.log"; fail "PORTABLE build failed"; }
listing=$("$vandolin_build/vandolin" list "$portable/onefile/wordfreq")
expect_contains "carried C++ runtime" "libstdc++.so.6  needed by bin/wordfreq" "$listing"
[[ "$listing" != *"libwordstats.so.1  needed by"* ]] || fail "the tree's own library was carried"
out=$(LD_LIBRARY_PATH= "$portable/onefile/wordfreq" -n 2 "$work/words.txt" 2>"$work/stderr")
expect_eq "top words, portable" $'3 cat\n1 dog' "$out"
# With SQLite's and curl's development files, the second program comes
# along, started by the first, with curl's many libraries carried.
libraries=""
if [[ -x "$portable/app/bin/libreport" ]]; then
  libraries=1
  expect_contains "carried curl" ".vandolin-lib/libcurl.so.4" "$listing"
  expect_contains "carried nghttp2" ".vandolin-lib/libnghttp2.so.14" "$listing"
  out=$(LD_LIBRARY_PATH= "$portable/onefile/wordfreq" --libraries)
  expect_contains "SQLite's answer" "sqlite $(pkg-config --modversion sqlite3 2>/dev/null || echo 3): 5 words counted" "$out"
  expect_contains "curl's version" "curl libcurl/" "$out"
elif dpkg-query -W -f='${Status}' libsqlite3-dev 2>/dev/null | grep -q "install ok installed" &&
     dpkg -l 'libcurl4-*-dev' 2>/dev/null | grep -q '^ii'; then
  fail "SQLite and curl are installed, but bin/libreport was not built"
else
  echo "libsqlite3-dev or libcurl4-openssl-dev is missing: libreport is not tried"
fi
# Alone in a root with /proc: no shell, no C or C++ library, no loader. The
# run unpacks below the root's top; the words come on standard input.
if can_run_in_empty_root; then
  root="$work/root"
  make_empty_root "$root" "$portable/onefile/wordfreq"
  in_root() { in_empty_root "$root" /wordfreq "$@"; }
  out=$(in_root -n 2 <"$work/words.txt" 2>"$work/stderr") ||
    { cat "$work/stderr"; fail "the portable program did not run in an empty root"; }
  expect_eq "top words in an empty root" $'3 cat\n1 dog' "$out"
  if [[ -n $libraries ]]; then
    out=$(in_root --libraries 2>"$work/stderr") || { cat "$work/stderr"; fail "libreport did not run in an empty root"; }
    expect_contains "SQLite in an empty root" ": 5 words counted" "$out"
    expect_contains "curl in an empty root" "curl libcurl/" "$out"
  fi
  [[ -z "$(ls -A "$root/vandolin")" ]] || fail "the run in an empty root left its tree behind"
else
  echo "SKIP: not root or no unshare: the empty-root run did not happen"
  skipped=1
fi
echo "native-app test passed"
[[ -z ${skipped:-} ]] || exit 77
