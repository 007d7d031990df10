#!/usr/bin/env bash
# Builds a one-file program from this machine's node (Debian's nodejs:
# apt-get install nodejs npm), the shared libraries it needs with the dynamic
# loader, and the application in app/ (all of it, lib/ and data included;
# app/index.js is the main program) with its npm dependencies, installed by
# npm ci from the registry exactly as package-lock.json pins them.
#
#   examples/node-app/build.sh [-o OUTPUT] [--level N] [--app DIR] [--scripts] [--reuse[=verify]]
#                              [--exclude PATTERN]... [--env NAME=VALUE]... [--library-dir DIR]...
#                              [--add SOURCE DEST]... [--dry-run]
#
# --app DIR takes the application from DIR instead of app/ (copied whole,
# without node_modules, .git and __pycache__). npm ci runs no install
# scripts unless --scripts is given, which a native addon needs to be built
# (then a compiler and the headers of node: apt-get install build-essential
# nodejs-dev). --add SOURCE DEST copies a file or directory of this machine to
# DEST in the tree. --exclude, --env, --library-dir, --level, --reuse and
# --dry-run go to vandolin pack, which packs with --strict: a script in
# node_modules whose #! names an interpreter the tree lacks (an addon's
# build helper) stops it, naming the file; --exclude it. OUTPUT defaults to
# build/examples/node-app; the packer is $VANDOLIN, else build/vandolin.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
output="$root/build/examples/node-app"
app="$here/app"
level=19
scripts=(--ignore-scripts)
pass=()
adds=()
dry_run=
usage="usage: $0 [-o OUTPUT] [--level N] [--app DIR] [--scripts] [--reuse[=verify]] [--exclude PATTERN]...
       [--env NAME=VALUE]... [--library-dir DIR]... [--add SOURCE DEST]... [--dry-run]"
while (($# > 0)); do
  case $1 in
    -o) output=$2; shift 2 ;;
    --level) level=$2; shift 2 ;;
    --app) app=$(cd "$2" && pwd); shift 2 ;;
    --scripts) scripts=(); shift ;;
    --reuse|--reuse=*) pass+=("$1"); shift ;;
    --dry-run|-n) pass+=("$1"); dry_run=1; shift ;;
    --exclude|--env|--library-dir) pass+=("$1" "$2"); shift 2 ;;
    --add) adds+=("$(realpath "$2")" "$3"); shift 3 ;;
    *) echo "$usage" >&2; exit 2 ;;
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
# The whole application; its dependencies come from npm ci below.
cp -a "$app/." "$stage/app/"
find "$stage/app" -depth \( -name node_modules -o -name .git -o -name __pycache__ \) -exec rm -rf {} +
for ((i = 0; i < ${#adds[@]}; i += 2)); do
  mkdir -p "$(dirname "$stage/${adds[i + 1]}")"
  cp -a "${adds[i]}" "$stage/${adds[i + 1]}"
done
# The main program is index.js itself: pack --portable has the launcher
# start its "#!/usr/bin/env node" with bin/node, with no shell, so
# process.execPath is node and child_process.fork works.
chmod +x "$stage/app/index.js"
(cd "$stage/app" && npm ci --omit=dev --no-audit --no-fund "${scripts[@]}" --loglevel=error >/dev/null)

mkdir -p "$(dirname "$output")"
# --portable carries the libraries node needs, the loader and the C library
# included.
"$vandolin" pack "$stage" -o "$output" --main app/index.js --level "$level" --strict --portable "${pass[@]}"
[[ -n $dry_run ]] || echo "built $output ($(stat -c %s "$output") bytes)"
