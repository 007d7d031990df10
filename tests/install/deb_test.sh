#!/usr/bin/env bash
# cpack -G DEB: the package's control data and files, and the extracted
# packer packing and running an application with no compiler, assembler or
# linker to be found. Installing it with dpkg would
# change this machine, so "installs with only its declared dependencies" is
# checked as far as it can be from here: every file that the packer opens
# while packing belongs to a declared dependency or to something a declared
# dependency pulls in, and the packer starts no other program.
# Usage: deb_test.sh BUILD_DIR SOURCE_DIR WORK_DIR
set -euo pipefail
build=$1 source=$2 work=$3
. "$source/tests/install/common.sh"
for tool in cpack dpkg-deb dpkg-query; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done

rm -rf "$work"
mkdir -p "$work"
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
debs=("$work"/out/vandolin_*_amd64.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || fail "expected one package, found: $(ls "$work/out")"
deb=${debs[0]}

expect_eq "package name" "vandolin" "$(dpkg-deb -f "$deb" Package)"
expect_eq "architecture" "amd64" "$(dpkg-deb -f "$deb" Architecture)"
depends=$(dpkg-deb -f "$deb" Depends)
declared=$(tr ',' '\n' <<<"$depends" | sed 's/([^)]*)//; s/ //g' | sort -u)
expect_eq "Depends" "libc6 libgcc-s1 libnettle8 libstdc++6 libzstd1" "$(tr '\n' ' ' <<<"$declared" | sed 's/ $//')"

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for file in ./usr/bin/vandolin ./usr/lib/vandolin/stub ./usr/lib/cmake/vandolin/vandolinConfig.cmake \
            ./usr/lib/cmake/vandolin/vandolinConfigVersion.cmake ./usr/lib/cmake/vandolin/vandolinAddProgram.cmake \
            ./usr/lib/cmake/vandolin/vandolinTargets.cmake; do
  grep -qx "$file" <<<"$contents" || fail "$file missing from the package: $contents"
done
if [[ -f "$build/lib/vandolin/stub-aarch64" ]]; then
  grep -qx ./usr/lib/vandolin/stub-aarch64 <<<"$contents" || fail "the aarch64 stub is missing from the package"
fi

root="$work/root"
dpkg-deb -x "$deb" "$root"
[[ "$(file -b "$root/usr/bin/vandolin")" == *", stripped" ]] || fail "the packer is not stripped"
export XDG_CACHE_HOME="$work/cache"
# PATH holds the package's bin and a directory with only a shell: no
# compiler driver, assembler or linker can be found.
mkdir -p "$work/minimal"
ln -s "$(command -v sh)" "$work/minimal/sh"
bare_path="$root/usr/bin:$work/minimal"
for tool in cc gcc as ld ld.bfd c++; do
  ! PATH=$bare_path command -v "$tool" >/dev/null || fail "$tool is found on $bare_path"
done
PATH=$bare_path vandolin pack "$source/examples/hello" -o "$work/hello" --quiet
expect_eq "hello packed by the extracted packer" "Hello from a vandolin program! (deb)" "$("$work/hello" deb)"

if ! strace -qq -o /dev/null true 2>/dev/null; then
  echo "SKIP: strace is missing or cannot trace here; the files opened while packing were not checked"
  exit 77
fi
strace -f -qq -e trace=openat,execve -o "$work/trace" \
  "$root/usr/bin/vandolin" pack "$source/examples/hello" -o "$work/hello2" --quiet
expect_eq "programs started while packing" "1" "$(grep -c 'execve(' "$work/trace")"

# The closure of the declared dependencies among the installed packages,
# and the essential packages that every Debian system has.
closure=$(
  queue="$(tr '\n' ' ' <<<"$declared") $(dpkg-query -W -f='${Package} ${Essential}\n' | awk '$2 == "yes" {print $1}' | tr '\n' ' ')"
  declare -A seen=()
  while [[ -n "${queue// /}" ]]; do
    read -r package queue <<<"$queue" || true
    [[ -n "$package" && -z "${seen[$package]:-}" ]] || continue
    seen[$package]=1
    echo "$package"
    # Every alternative that is installed counts; versions do not matter here.
    more=$(dpkg-query -W -f='${Depends}, ${Pre-Depends}\n' "$package" 2>/dev/null |
           tr ',|' '\n\n' | sed 's/([^)]*)//; s/:any//; s/ //g' | grep -v '^$' || true)
    queue="$queue $(tr '\n' ' ' <<<"$more")"
  done
)

# Files that were opened successfully, outside the scratch and source trees;
# locale data is read when present and is no dependency.
paths=()
while read -r path; do
  [[ -e "$path" && ! -d "$path" && "$path" != "$work"/* && "$path" != "$source"/* ]] || continue
  [[ "$path" != /usr/lib/locale/* && "$path" != /usr/share/locale/* ]] || continue
  paths+=("$path" "$(realpath "$path")")
done < <(grep -v ' = -1 ' "$work/trace" | grep -o '"/[^"]*"' | tr -d '"' | sort -u)
((${#paths[@]} > 0)) || fail "the trace shows no files opened"
declare -A owner=()
while IFS= read -r line; do
  owner[${line#*: }]=${line%%: *}
done < <(dpkg -S "${paths[@]}" 2>/dev/null || true)
unowned=""
checked=0
for ((i = 0; i < ${#paths[@]}; i += 2)); do
  packages=${owner[${paths[i+1]}]:-${owner[${paths[i]}]:-}}
  [[ -n "$packages" ]] || continue
  checked=$((checked + 1))
  package=${packages%%[:,]*}
  grep -qx "$package" <<<"$closure" || unowned+="${paths[i]} ($package)"$'\n'
done
[[ -z "$unowned" ]] || fail "packing used files of packages outside the declared dependencies:
$unowned"
# The packer's own shared libraries at least: libc, libm, libstdc++, libgcc_s,
# libzstd, libnettle.
((checked >= 6)) || fail "only $checked opened files belong to packages; the trace looks incomplete"
echo "checked $checked files of installed packages opened while packing"
echo "deb test passed"
