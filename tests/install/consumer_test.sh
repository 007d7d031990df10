#!/usr/bin/env bash
# A project built against the installed package with find_package(vandolin):
# the packed program runs, a build with nothing changed packs nothing, and a
# changed, added or removed file of the tree (or a changed option) packs again.
# Usage: consumer_test.sh SOURCE_DIR WORK_DIR (after prefix_test.sh)
set -euo pipefail
source=$1 work=$2
. "$source/tests/install/common.sh"
prefix="$work/prefix"
vandolin="$prefix/bin/vandolin"
[[ -x "$vandolin" ]] || fail "no installed prefix in $work"

project="$work/consumer"
rm -rf "$project"
mkdir -p "$project/app/data"
printf '#!/bin/sh\nprintf "%%s %%s\\n" "$(cat "$(dirname "$0")/data/word")" "$*"\n' > "$project/app/run"
chmod +x "$project/app/run"
echo first > "$project/app/data/word"
export TMPDIR="$project/tmp"
mkdir -p "$TMPDIR"

cmake -S "$source/tests/install/consumer" -B "$project/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DAPP_TREE="$project/app" >/dev/null
build() { cmake --build "$project/build" 2>&1; }
# packs RUN_LOG: did the build run the packer?
packs() { grep -q "Packing greeter" <<<"$1"; }
entries() { "$vandolin" list --bytes "$project/build/onefile/greeter" | awk '$1 == "file" || $1 == "link" {print $4}' | LC_ALL=C sort | tr '\n' ' '; }

log=$(build)
packs "$log" || fail "first build did not pack: $log"
expect_contains "output property" "packed program: $project/build/onefile/greeter" "$log"
expect_eq "first run" "first a b" "$("$project/build/onefile/greeter" a b)"
[[ -z "$(ls -A "$TMPDIR")" ]] || fail "the run left $(ls -A "$TMPDIR") in its extraction parent"

log=$(build)
packs "$log" && fail "a build with nothing changed packed again: $log"

echo second > "$project/app/data/word"
log=$(build)
packs "$log" || fail "a changed file did not pack again: $log"
expect_eq "after a change" "second x" "$("$project/build/onefile/greeter" x)"

echo extra > "$project/app/data/added"
log=$(build)
packs "$log" || fail "an added file did not pack again: $log"
expect_eq "entries after adding" "data/added data/word run " "$(entries)"

# A file copied in with an old time is still new to the tree.
touch -d '2001-01-01' "$project/app/data/added"
cp -p "$project/app/data/added" "$project/app/data/old"
log=$(build)
packs "$log" || fail "a file with an old time did not pack again: $log"
expect_eq "entries after adding an old file" "data/added data/old data/word run " "$(entries)"

rm "$project/app/data/added" "$project/app/data/old"
log=$(build)
packs "$log" || fail "a removed file did not pack again: $log"
expect_eq "entries after removing" "data/word run " "$(entries)"

cmake -S "$source/tests/install/consumer" -B "$project/build" -DAPP_TREE="$project/app" \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
log=$(build)
packs "$log" && fail "configuring again with the same options packed again: $log"

cmake -S "$source/tests/install/consumer" -B "$project/build" -DPACK_LEVEL=4 >/dev/null
log=$(build)
packs "$log" || fail "a changed option did not pack again: $log"
# The options of vandolin_add_program reach the packer.
kept="$project/build/onefile/kept-greeter"
summary=$("$vandolin" list "$kept")
expect_contains "window" "window 2^20" "$summary"
expect_contains "reuse" "checked by contents (XXH64), removed after 3 days unused" "$summary"
touch "$project/app/data/skip.bak"
build >/dev/null
"$vandolin" list --bytes "$kept" | grep -q 'skip.bak' && fail "EXCLUDE_FROM did not leave skip.bak out"
"$vandolin" list --bytes "$project/build/onefile/greeter" | grep -q 'skip.bak' || fail "greeter lacks skip.bak"
expect_eq "kept run" "second k" "$("$kept" k)"
echo "consumer test passed"
