#!/usr/bin/env bash
# Builds a one-file program from this machine's own python3 (Debian's
# /usr/bin/python3 with its standard library), the shared libraries it and
# its extension modules need (with the dynamic loader and the C library), the
# application in app/ (all of it, packages included; app/main.py is the main
# program), and third-party packages.
#
#   examples/python-app/build.sh [-o OUTPUT] [--level N] [--app DIR] [--packages DIR]...
#                                [--deb PACKAGE]... [--reuse[=verify]] [--exclude PATTERN]...
#                                [--env NAME=VALUE]... [--library-dir DIR]... [--add SOURCE DEST]...
#                                [--dry-run]
#
# --app DIR takes the application from DIR instead of app/ (copied whole,
# without __pycache__, *.pyc, .git and node_modules). --packages DIR copies
# what DIR holds (packages and modules, as pip install --target writes them)
# into the program's dist-packages; --deb PACKAGE does the same with the
# modules of an installed Debian python3-* package. --add SOURCE DEST copies
# a file or directory of this machine to DEST in the tree (data, a library
# loaded by name, gconv modules). --exclude, --env, --library-dir, --level,
# --reuse and --dry-run go to vandolin pack. OUTPUT defaults to
# build/examples/python-app; the packer is $VANDOLIN, else build/vandolin.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
output="$root/build/examples/python-app"
app="$here/app"
level=19
package_dirs=()
debs=()
pass=()
adds=()
dry_run=
usage="usage: $0 [-o OUTPUT] [--level N] [--app DIR] [--packages DIR]... [--deb PACKAGE]... [--reuse[=verify]]
       [--exclude PATTERN]... [--env NAME=VALUE]... [--library-dir DIR]... [--add SOURCE DEST]... [--dry-run]"
while (($# > 0)); do
  case $1 in
    -o) output=$2; shift 2 ;;
    --level) level=$2; shift 2 ;;
    --app) app=$(cd "$2" && pwd); shift 2 ;;
    --packages) package_dirs+=("$(cd "$2" && pwd)"); shift 2 ;;
    --deb) debs+=("$2"); shift 2 ;;
    --reuse|--reuse=*) pass+=("$1"); shift ;;
    --dry-run|-n) pass+=("$1"); dry_run=1; shift ;;
    --exclude|--env|--library-dir) pass+=("$1" "$2"); shift 2 ;;
    --add) adds+=("$(realpath "$2")" "$3"); shift 3 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
vandolin=${VANDOLIN:-$root/build/vandolin}
python=/usr/bin/python3
[[ -x "$python" ]] || { echo "$python is missing (apt-get install python3)" >&2; exit 1; }

stdlib=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["stdlib"])')
version=${stdlib##*/}

# Left out: Debian's compiled modules (made again below), tests, the static
# library, tools nobody runs here, and modules for the terminal and old
# databases, with the libraries they need.
excludes=(test tests idlelib tkinter turtledemo ensurepip
          lib2to3 pydoc_data 'config-3*' '_test*.so' '_xxtest*.so' 'xxlimited*.so'
          'nis.*.so' '_dbm.*.so' '_curses*.so' 'readline.*.so')

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/bin" "$stage/lib" "$stage/app"
cp "$(realpath "$python")" "$stage/bin/python3"
cp -a "$stdlib" "$stage/lib/$version"
find "$stage/lib/$version" -depth -name __pycache__ -exec rm -rf {} +
# The whole application, its packages and data too, without what is made
# again or belongs to another tool.
cp -a "$app/." "$stage/app/"
find "$stage/app" -depth \( -name __pycache__ -o -name .git -o -name node_modules \) -exec rm -rf {} +
find "$stage/app" -name '*.pyc' -delete
chmod +x "$stage/app/main.py"
for ((i = 0; i < ${#adds[@]}; i += 2)); do
  mkdir -p "$(dirname "$stage/${adds[i + 1]}")"
  cp -a "${adds[i]}" "$stage/${adds[i + 1]}"
done
# The main program is main.py itself: its "#!/usr/bin/python3 -EsB" names
# the interpreter that bin/python3 is a copy of, so pack --portable has the
# launcher start it from the tree, with no shell. Python finds its home from
# its own place (bin/ beside lib/python3.X), -E ignores the caller's
# PYTHON* variables, -s the user's site directory, -B writes no bytecode.
# With --reuse too: the launcher writes the kept tree's place into the line.
main=app/main.py

# Third-party packages. Debian's python looks in lib/python3/dist-packages
# below its prefix, not in site-packages.
dist="$stage/lib/python3/dist-packages"
((${#package_dirs[@]} + ${#debs[@]} == 0)) || mkdir -p "$dist"
for dir in "${package_dirs[@]}"; do cp -a "$dir/." "$dist/"; done
for deb in "${debs[@]}"; do
  files=$(dpkg -L "$deb" 2>/dev/null) ||
    { echo "$deb is not installed (apt-get install $deb)" >&2; exit 1; }
  while IFS= read -r file; do
    [[ -f "$file" && ! -L "$file" && "$file" != */__pycache__/* ]] || continue
    mkdir -p "$dist/$(dirname "${file#/usr/lib/python3/dist-packages/}")"
    cp "$file" "$dist/${file#/usr/lib/python3/dist-packages/}"
  done < <(grep '^/usr/lib/python3/dist-packages/' <<<"$files")
done

pack_excludes=()
if "$vandolin" pack --help | grep -q -- --exclude; then
  for pattern in "${excludes[@]}"; do pack_excludes+=(--exclude "$pattern"); done
else
  # A packer without --exclude: filter the staged copy instead.
  for pattern in "${excludes[@]}"; do
    find "$stage/lib/$version" -depth -name "$pattern" -exec rm -rf {} +
  done
fi

# The standard library goes compiled and without sources: a compiled module
# beside a source would be checked against the source's time, which every
# unpacking changes, while one without a source is used as it is. Compiling
# the imports on every start took longer than unpacking the whole tree.
# (Some files of the standard library are templates that do not compile.)
"$python" -m compileall -q -b -j 0 -s "$stage/" "$stage/lib/$version" >/dev/null || true
find "$stage/lib/$version" -name '*.py' -delete
# The application and the packages keep their sources (for tracebacks) and
# get compiled modules that are used without a look at the source's time.
compiled=("$stage/app")
[[ -d "$dist" ]] && compiled+=("$dist")
"$python" -m compileall -q -j 0 -s "$stage/" --invalidation-mode unchecked-hash "${compiled[@]}" >/dev/null

mkdir -p "$(dirname "$output")"
# --portable carries the libraries that the interpreter and the extension
# modules that stay need, the loader and the C library included.
"$vandolin" pack "$stage" -o "$output" --main "$main" --level "$level" --portable "${pack_excludes[@]}" "${pass[@]}"
[[ -n $dry_run ]] || echo "built $output ($(stat -c %s "$output") bytes)"
