#!/usr/bin/env bash
# cmake --install into a scratch prefix, which later tests share; the
# installed packer works from anywhere: moved, through a symbolic link, from
# PATH, from another working directory.
# Usage: prefix_test.sh BUILD_DIR SOURCE_DIR WORK_DIR
set -euo pipefail
build=$1 source=$2 work=$3
. "$source/tests/install/common.sh"

rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/staging" >/dev/null
for file in bin/vandolin lib/vandolin/stub lib/cmake/vandolin/vandolinConfig.cmake \
            lib/cmake/vandolin/vandolinConfigVersion.cmake lib/cmake/vandolin/vandolinAddProgram.cmake \
            lib/cmake/vandolin/vandolinTargets.cmake; do
  [[ -f "$work/staging/$file" ]] || fail "$file not installed"
done
# The aarch64 stub, wherever the build made one, goes beside the first.
if [[ -f "$build/lib/vandolin/stub-aarch64" ]]; then
  [[ -f "$work/staging/lib/vandolin/stub-aarch64" ]] || fail "lib/vandolin/stub-aarch64 not installed"
fi

# Nothing may point back into the build or source tree.
mv "$work/staging" "$work/prefix"
mkdir -p "$work/links" "$work/elsewhere"
ln -s ../prefix/bin/vandolin "$work/links/vandolin"
export XDG_CACHE_HOME="$work/cache"
cd "$work/elsewhere"
PATH="$work/links:$PATH" vandolin pack "$source/examples/hello" -o hello --quiet
expect_eq "hello packed through a link on PATH" "Hello from a vandolin program! (installed)" \
  "$(./hello installed)"

# Without its stub the packer says what it looked for.
mv "$work/prefix/lib/vandolin/stub" "$work/stub"
if message=$("$work/links/vandolin" pack "$source/examples/hello" -o hello2 2>&1); then
  fail "packed without a stub"
fi
expect_contains "missing stub" "$work/prefix/lib/vandolin/stub" "$message"
mv "$work/stub" "$work/prefix/lib/vandolin/stub"
if [[ -f "$work/prefix/lib/vandolin/stub-aarch64" ]]; then
  "$work/links/vandolin" pack "$source/examples/hello" -o hello-aarch64 --arch aarch64 --quiet
  expect_contains "the installed aarch64 stub" "machine:          aarch64" "$("$work/links/vandolin" list hello-aarch64)"
fi
echo "prefix test passed"
