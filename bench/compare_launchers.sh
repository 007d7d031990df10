#!/usr/bin/env bash
# Start-up cost of two builds of vandolin side by side: the same tiny and
# many-file applications packed by each, timed in one hyperfine run so both
# meet the same machine state. Usage: bench/compare_launchers.sh OLD NEW,
# each the path of a built packer (with its launcher beside it, as in a build
# tree). Needs hyperfine.
set -euo pipefail
old=$1 new=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/tiny"
printf '#!/bin/sh\nexit 0\n' > "$work/tiny/run"
chmod +x "$work/tiny/run"
stdlib=$(ls -d /usr/lib/python3.[0-9]* | sort -V | tail -n 1)
mkdir -p "$work/many"
cp -a "$stdlib" "$work/many/lib"
cp "$work/tiny/run" "$work/many/run"
for build in old new; do
  packer=${!build}
  "$packer" pack "$work/tiny" -o "$work/tiny.$build" --quiet
  "$packer" pack "$work/many" -o "$work/many.$build" --main run --quiet
done
echo "many: $(find "$work/many" -type f | wc -l) files, $(du -sb "$work/many" | cut -f1) bytes"

export XDG_CACHE_HOME="$work/cache"
for corpus in tiny many; do
  hyperfine --warmup 5 --runs "${RUNS:-60}" -N --export-markdown "$work/$corpus.md" \
    --command-name "$corpus old" "$work/$corpus.old" \
    --command-name "$corpus new" "$work/$corpus.new" >/dev/null
  cat "$work/$corpus.md"
done
echo "entries left in the cache: $(find "$XDG_CACHE_HOME/vandolin" -mindepth 1 | wc -l)"
