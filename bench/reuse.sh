#!/usr/bin/env bash
# Start-up of programs that keep their tree (pack --reuse) against a fresh
# directory per run and against running the main program directly on an
# unpacked tree: the Python example (examples/python-app/build.sh) and a
# corpus of about 300 MB. "first" removes the kept tree before every run;
# "later" starts from it. Needs a built tree (scripts/build) and hyperfine.
#
#   bench/reuse.sh            RUNS=N sets the runs per command (default 20),
#                             ONLY=python or ONLY=corpus one of the two
#
# Targets: later starts of the Python example within 1.3x of its
# interpreter run directly, of the corpus within 20 ms of its main program
# run directly; a first start at most 5 % slower than a normal run.
set -euo pipefail
cd "$(dirname "$0")/.."
VANDOLIN=${VANDOLIN:-build/vandolin}
export VANDOLIN
runs=${RUNS:-20}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CACHE_HOME="$work/cache"
cache="$XDG_CACHE_HOME/vandolin"

# compare NAME DIRECT PROGRAM: normal, reused (later, verified later), first.
compare() {
  local name=$1 direct=$2 program=$3
  "$VANDOLIN" list "$program.reuse" >/dev/null
  "$program.reuse" >/dev/null
  "$program.verify" >/dev/null
  hyperfine --warmup 3 --runs "$runs" -N --export-markdown "$work/$name-later.md" \
    --command-name "$name direct" "$direct" \
    --command-name "$name normal" "$program" \
    --command-name "$name --reuse, later" "$program.reuse" \
    --command-name "$name --reuse=verify, later" "$program.verify" >/dev/null
  cat "$work/$name-later.md"
  hyperfine --warmup 1 --runs "$runs" -N --export-markdown "$work/$name-first.md" \
    --prepare "rm -rf $cache" --command-name "$name normal" "$program" \
    --command-name "$name --reuse, first" "$program.reuse" >/dev/null
  cat "$work/$name-first.md"
}

# The Python example, in both modes; the direct run is its interpreter on
# the tree as extract writes it.
if [[ ${ONLY:-python} == python ]]; then
  examples/python-app/build.sh -o "$work/python" >/dev/null
  examples/python-app/build.sh -o "$work/python.reuse" --reuse >/dev/null
  examples/python-app/build.sh -o "$work/python.verify" --reuse=verify >/dev/null
  "$VANDOLIN" extract "$work/python" "$work/python-tree" --quiet
  compare python "$work/python-tree/run" "$work/python"
fi
[[ ${ONLY:-corpus} == corpus ]] || exit 0

# About 300 MB in 300 files, half of them compressible text, and a main
# program that exits at once.
mkdir -p "$work/corpus/data"
for i in $(seq 1 150); do
  head -c 1000000 /dev/urandom > "$work/corpus/data/random-$i"
  { yes "line $i of a compressible text file" || true; } | head -c 1000000 > "$work/corpus/data/text-$i"
done
printf '#!/bin/sh\nexit 0\n' > "$work/corpus/run"
chmod +x "$work/corpus/run"
for mode in "" .reuse .verify; do
  case $mode in .reuse) flag=(--reuse) ;; .verify) flag=(--reuse=verify) ;; *) flag=() ;; esac
  "$VANDOLIN" pack "$work/corpus" -o "$work/corpus-program$mode" --main run --level 3 --quiet "${flag[@]}"
done
compare corpus "$work/corpus/run" "$work/corpus-program"
