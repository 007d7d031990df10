#!/usr/bin/env bash
# examples/node-app: built by its script (at a fast level, the npm
# dependency from the registry as the lock file pins it), the packed program
# runs the application (index.js, started by its #! line with the bundled
# node), its own lib/ module and its dependency from the unpacked tree,
# forks a child of the same node, also in an empty root (vandolin try), and
# leaves nothing behind.
# Usage: node_app_test.sh BUILD_DIR SOURCE_DIR WORK_DIR
set -euo pipefail
build=$1 source=$2 work=$3
. "$source/tests/install/common.sh"
command -v node >/dev/null || { echo "SKIP: node is missing"; exit 77; }
command -v npm >/dev/null || { echo "SKIP: npm is missing"; exit 77; }

rm -rf "$work"
mkdir -p "$work/elsewhere"
program="$work/node-app"
VANDOLIN="$build/vandolin" "$source/examples/node-app/build.sh" -o "$program" --level 3 >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; fail "build.sh failed"; }

listing=$("$build/vandolin" list --bytes "$program")
for needed in "app/index.js  (main program)" bin/node .vandolin-lib/ld-linux-x86-64.so.2 .vandolin-lib/libc.so.6 app/lib/words.js \
              app/node_modules/ms/index.js app/node_modules/ms/package.json; do
  expect_contains "packed files" "$needed" "$listing"
done
expect_contains "the locked version" '"version": "2.1.3"' \
  "$("$build/vandolin" extract "$program" "$work/tree" -q && cat "$work/tree/app/node_modules/ms/package.json")"

export XDG_CACHE_HOME="$work/cache"
cd "$work/elsewhere"
out=$(PATH=/nonexistent "$program" 90s 1500)
expect_contains "the dependency at work" '"words": "2 minutes"' "$out"
expect_contains "milliseconds as given" '"words": "2 seconds"' "$out"
expect_contains "the bundled node" "\"node\": \"$(node -p process.versions.node)\"" "$out"
expect_contains "runs from the unpacked tree" "\"directory\": \"$XDG_CACHE_HOME/vandolin/" "$out"
# A child by child_process.fork: process.execPath is node itself, not a loader.
expect_contains "a forked child" '"forked": {
    "node": "node",
    "words": "1 minute"
  }' "$out"
if "$program" soon 2>"$work/stderr"; then fail "a wrong duration gave status 0"; fi
expect_contains "the application's error" "not a duration: soon" "$(cat "$work/stderr")"
[[ -z "$(ls -A "$XDG_CACHE_HOME/vandolin")" ]] || fail "a run left its tree behind"

# Alone in an empty root (vandolin try): no shell, no node, no C library,
# no loader; the forked child starts the same way.
cd "$work"
status=0
out=$(unset NODE_EXTRA_CA_CERTS; "$build/vandolin" try "$program" 90s 2>"$work/stderr") || status=$?
if ((status == 125)) && grep -q "cannot make the empty root" "$work/stderr"; then
  echo "SKIP: no empty root here: $(cat "$work/stderr")"
  skipped=1
else
  ((status == 0)) || { cat "$work/stderr"; fail "the program did not run in an empty root"; }
  expect_contains "the dependency in an empty root" '"words": "2 minutes"' "$out"
  expect_contains "a forked child in an empty root" '"forked": {
    "node": "node",
    "words": "1 minute"
  }' "$out"
fi
echo "node-app test passed"
[[ -z ${skipped:-} ]] || exit 77
