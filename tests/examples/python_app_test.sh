#!/usr/bin/env bash
# examples/python-app: built by its script (at a fast level), the packed
# program runs the application with the bundled interpreter, standard library
# and shared libraries, and its Python process, started with the carried
# loader, loads nothing of the machine's Python or shared libraries.
# Usage: python_app_test.sh BUILD_DIR SOURCE_DIR WORK_DIR
set -euo pipefail
build=$1 source=$2 work=$3
. "$source/tests/install/common.sh"
[[ -x /usr/bin/python3 ]] || { echo "SKIP: /usr/bin/python3 is missing"; exit 77; }

rm -rf "$work"
mkdir -p "$work/elsewhere"
program="$work/python-app"
# Extra packages: a directory of them, and a Debian python3-* package when
# one is installed.
mkdir -p "$work/extra/greeting"
echo 'WORD = "hello"' > "$work/extra/greeting/__init__.py"
extra=(--packages "$work/extra")
expected_packages='"greeting"'
if dpkg-query -W -f='${Status}' python3-distro 2>/dev/null | grep -q "install ok installed"; then
  extra+=(--deb python3-distro)
  expected_packages='"distro",
    "greeting"'
else
  echo "python3-distro is not installed; --deb is not tried"
fi
VANDOLIN="$build/vandolin" "$source/examples/python-app/build.sh" -o "$program" --level 3 "${extra[@]}" \
  >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build.sh failed"; }

listing=$("$build/vandolin" list --bytes "$program")
for left_out in lib/python3.11/__pycache__ /test/ _testcapi config-3; do
  [[ "$listing" != *"$left_out"* ]] || fail "$left_out was packed"
done
# Compiled modules everywhere, so that no start compiles anything.
for needed in " run" .vandolin-lib/libsqlite3.so.0 .vandolin-lib/libcrypto.so.3 .vandolin-lib/libc.so.6 \
              .vandolin-lib/ld-linux-x86-64.so.2 app/inventory.py app/__pycache__/inventory.cpython-311.pyc /json/__init__.pyc \
              lib/python3/dist-packages/greeting/__pycache__/__init__.cpython-311.pyc; do
  expect_contains "packed files" "$needed" "$listing"
done

export XDG_CACHE_HOME="$work/cache"
cd "$work/elsewhere"
out=$("$program")
# The digest of the sample's canonical JSON, computed without Python.
digest=$(printf '%s' '[{"category":"fruit","name":"apple","price":0.5,"quantity":12},{"category":"fruit","name":"pear","price":0.75,"quantity":4},{"category":"tools","name":"hammer","price":12.0,"quantity":1}]' |
         sha256sum | cut -d' ' -f1)
expect_contains "digest" "\"digest\": \"$digest\"" "$out"
expect_contains "fruit totals" '"fruit": {
      "items": 2,
      "units": 16,
      "value": 9.0
    }' "$out"
expect_contains "extra packages" "\"packages\": [
    $expected_packages
  ]" "$out"
expect_contains "runs from the unpacked tree" "\"prefix\": \"$XDG_CACHE_HOME/vandolin/" "$out"

printf '[{"name": "saw", "category": "tools", "price": 8.5, "quantity": 2}]\n' > items.json
out=$("$program" items.json)
expect_contains "file argument" '"tools": {
      "items": 1,
      "units": 2,
      "value": 17.0
    }' "$out"
if "$program" missing.json 2>"$work/stderr"; then fail "a missing file gave status 0"; fi
expect_contains "Python's error" "FileNotFoundError" "$(cat "$work/stderr")"
[[ -z "$(ls -A "$XDG_CACHE_HOME/vandolin")" ]] || fail "a run left its tree behind"

if strace -qq -o /dev/null true 2>/dev/null; then
  strace -f -qq -e trace=openat,execve -o "$work/trace" "$program" >/dev/null
  # Opens by the processes that became the bundled python, which the
  # kernel starts with the carried loader.
  foreign=$(awk -v tree="$XDG_CACHE_HOME/vandolin/" '
    /execve\(/ && / = 0$/ && /bin\/python3"/ { python[$1] = 1; next }
    python[$1] && /openat\(/ && !/ = -1 / {
      match($0, /"[^"]*"/); path = substr($0, RSTART + 1, RLENGTH - 2)
      if (index(path, tree) != 1 && (path ~ /\.so(\.[0-9.]+)?$/ || path ~ /python3/)) print path
    }' "$work/trace")
  [[ -z "$foreign" ]] || fail "the interpreter used files of this machine: $foreign"
  grep -q "$XDG_CACHE_HOME/vandolin/[^\"]*/bin/python3\", \\[" "$work/trace" ||
    fail "the trace shows no start of the bundled python"
else
  echo "strace cannot trace here; the check for files of this machine did not run"
fi
echo "python-app test passed"
