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
# Alone in a root with /proc and /tmp: no shell, no C or C++ library, no loader.
if [[ $(id -u) == 0 ]] && unshare -m true 2>/dev/null; then
  root="$work/root"
  mkdir -p "$root/proc" "$root/tmp"
  cp "$portable/onefile/wordfreq" "$work/words.txt" "$root/"
  out=$(XDG_CACHE_HOME=/tmp unshare -m sh -c 'mount -t proc proc "$1/proc" && exec chroot "$1" /wordfreq -n 2 /words.txt' \
        sh "$root" 2>"$work/stderr") || { cat "$work/stderr"; fail "the portable program did not run in an empty root"; }
  expect_eq "top words in an empty root" $'3 cat\n1 dog' "$out"
else
  echo "not root or no unshare: the empty-root run did not happen"
fi
echo "native-app test passed"
