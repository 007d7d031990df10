#!/usr/bin/env bash
# Speed and size of `vandolin pack` against `tar -c | zstd -T0` at the same
# level and window, on a tree of about 28 MB: Debian's Python standard
# library (/usr/lib/python3.X with its compiled modules), without the large
# static library in config-*. Needs a built tree (scripts/build), hyperfine,
# tar and zstd. LEVELS and RUNS may be set; the defaults are the packer's
# default level (19) and a fast one (3).
set -euo pipefail
cd "$(dirname "$0")/.."
VANDOLIN=$(realpath "${VANDOLIN:-build/vandolin}")
WINDOW_LOG=${WINDOW_LOG:-21}
LEVELS=${LEVELS:-"19 3"}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python=$(ls -d /usr/lib/python3.[0-9]* | sort -V | tail -n 1)
mkdir -p "$work/app"
cp -a "$python" "$work/app/lib"
rm -rf "$work/app/lib"/config-*
printf '#!/bin/sh\nexit 0\n' > "$work/app/run"
chmod +x "$work/app/run"
files=$(find "$work/app" -type f | wc -l)
bytes=$(du -sb "$work/app" | cut -f1)
echo "tree: $python without config-*: $files files, $bytes bytes; $(nproc) cores; window 2^$WINDOW_LOG"

for level in $LEVELS; do
  runs=${RUNS:-$((level >= 10 ? 3 : 10))}
  "$VANDOLIN" pack "$work/app" -o "$work/packed" --level "$level" --window-log "$WINDOW_LOG" --quiet
  tar -cf - -C "$work/app" . | zstd -q -T0 "-$level" --zstd=wlog="$WINDOW_LOG" -c > "$work/tar.zst"
  data=$("$VANDOLIN" list "$work/packed" | sed -n 's/^compressed: \([0-9]*\) bytes$/\1/p')
  echo
  echo "level $level: vandolin: $(stat -c %s "$work/packed") bytes packed program, $data bytes of zstd frame;" \
       "tar | zstd: $(stat -c %s "$work/tar.zst") bytes"
  hyperfine --warmup 1 --runs "$runs" \
    --command-name "vandolin pack --level $level" \
    "'$VANDOLIN' pack '$work/app' -o '$work/packed' --level $level --window-log $WINDOW_LOG --quiet" \
    --command-name "tar -c | zstd -T0 -$level" \
    "tar -cf - -C '$work/app' . | zstd -q -T0 -$level --zstd=wlog=$WINDOW_LOG -c > '$work/tar.zst'"
done
