#!/usr/bin/env bash
# Start-up cost of packed programs: the whole run of a program whose main
# program exits at once (unpack, exec, wait, remove), for a tiny application
# and for a real tree of thousands of files (the machine's Python standard
# library). Needs a built tree (scripts/build) and hyperfine.
set -euo pipefail
cd "$(dirname "$0")/.."
VANDOLIN=${VANDOLIN:-build/vandolin}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/tiny"
printf '#!/bin/sh\nexit 0\n' > "$work/tiny/run"
chmod +x "$work/tiny/run"
"$VANDOLIN" pack "$work/tiny" -o "$work/tiny.prog" --quiet

# Debian's python3 standard library: thousands of files, a few links.
stdlib=$(ls -d /usr/lib/python3.[0-9]* | sort -V | tail -n 1)
mkdir -p "$work/large"
cp -a "$stdlib" "$work/large/lib"
printf '#!/bin/sh\nexit 0\n' > "$work/large/run"
chmod +x "$work/large/run"
"$VANDOLIN" pack "$work/large" -o "$work/large.prog" --main run --quiet

files=$(find "$work/large" -type f | wc -l)
links=$(find "$work/large" -type l | wc -l)
bytes=$(du -sb "$work/large" | cut -f1)
echo "tiny: $(stat -c %s "$work/tiny.prog") bytes packed"
echo "large: $files files, $links links, $bytes bytes, $(stat -c %s "$work/large.prog") bytes packed"

export XDG_CACHE_HOME="$work/cache"
hyperfine --warmup 3 --runs "${RUNS:-30}" -N \
  --command-name "tiny (1 file)" "$work/tiny.prog" \
  --command-name "large ($files files)" "$work/large.prog" \
  --command-name "baseline: /bin/true" /bin/true
left=$(find "$XDG_CACHE_HOME/vandolin" -mindepth 1 | wc -l)
echo "entries left in the cache after all runs: $left"
