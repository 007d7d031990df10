#!/usr/bin/env bash
# Builds a one-file program from this machine's node (Debian's nodejs:
# apt-get install nodejs npm), the shared libraries it needs with the dynamic
# loader, and the application in app/ with its npm dependency, installed by
# npm ci from the registry exactly as package-lock.json pins it.
#
#   examples/node-app/build.sh [-o OUTPUT] [--level N]
#
# OUTPUT defaults to build/examples/node-app; the packer is $VANDOLIN, else
# build/vandolin.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
output="$root/build/examples/node-app"
level=19
while (($# > 0)); do
  case $1 in
    -o) output=$2; shift 2 ;;
    --level) level=$2; shift 2 ;;
    *) echo "usage: $0 [-o OUTPUT] [--level N]" >&2; exit 2 ;;
  esac
done
vandolin=${VANDOLIN:-$root/build/vandolin}
node=$(command -v node) || { echo "node is missing (apt-get install nodejs)" >&2; exit 1; }
command -v npm >/dev/null || { echo "npm is missing (apt-get install npm)" >&2; exit 1; }

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/bin" "$stage/app"
# The binary itself, not a link to it: a link would lead out of the tree.
cp "$(realpath "$node")" "$stage/bin/node"
cp "$here"/app/package.json "$here"/app/package-lock.json "$here"/app/*.js "$stage/app/"
# The main program is index.js itself: pack --portable has the launcher
# start its "#!/usr/bin/env node" with bin/node, with no shell, so
# process.execPath is node and child_process.fork works.
chmod +x "$stage/app/index.js"
(cd "$stage/app" && npm ci --omit=dev --no-audit --no-fund --ignore-scripts --loglevel=error >/dev/null)

mkdir -p "$(dirname "$output")"
# --portable carries the libraries node needs, the loader and the C library
# included.
"$vandolin" pack "$stage" -o "$output" --main app/index.js --level "$level" --strict --portable
echo "built $output ($(stat -c %s "$output") bytes)"
