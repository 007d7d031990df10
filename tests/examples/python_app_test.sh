#!/usr/bin/env bash
# examples/python-app: built by its script (at a fast level), the packed
# program runs the application (main.py, started by its #! line with the
# bundled interpreter) with the bundled standard library, numpy and shared
# libraries, and its own package (app/reporting/); its Python process,
# started with the carried loader, loads nothing of the machine's Python or
# shared libraries; and it runs in an empty root (vandolin try).
# Usage: python_app_test.sh BUILD_DIR SOURCE_DIR WORK_DIR
set -euo pipefail
build=$1 source=$2 work=$3
. "$source/tests/install/common.sh"
[[ -x /usr/bin/python3 ]] || { echo "SKIP: /usr/bin/python3 is missing"; exit 77; }

rm -rf "$work"
mkdir -p "$work/elsewhere"
program="$work/python-app"
# Extra packages: a directory of them, and Debian python3-* packages when
# installed: numpy, which needs BLAS and LAPACK, and distro.
mkdir -p "$work/extra/greeting"
echo 'WORD = "hello"' > "$work/extra/greeting/__init__.py"
extra=(--packages "$work/extra")
packages=(greeting)
for deb in python3-distro python3-numpy; do
  if dpkg-query -W -f='${Status}' "$deb" 2>/dev/null | grep -q "install ok installed"; then
    extra+=(--deb "$deb")
    packages+=("${deb#python3-}")
  else
    echo "$deb is not installed; --deb $deb is not tried"
  fi
done
expected_packages=$(printf '%s\n' "${packages[@]}" | sort | sed 's/.*/    "&"/' | paste -sd, - | sed 's/,/,\n/g')
VANDOLIN="$build/vandolin" "$source/examples/python-app/build.sh" -o "$program" --level 3 "${extra[@]}" \
  >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build.sh failed"; }

listing=$("$build/vandolin" list --bytes "$program")
for left_out in lib/python3.11/__pycache__ /test/ _testcapi config-3; do
  [[ "$listing" != *"$left_out"* ]] || fail "$left_out was packed"
done
# Compiled modules everywhere, so that no start compiles anything.
for needed in "app/main.py  (main program)" .vandolin-lib/libsqlite3.so.0 .vandolin-lib/libcrypto.so.3 .vandolin-lib/libc.so.6 \
              .vandolin-lib/ld-linux-x86-64.so.2 app/inventory.py app/__pycache__/inventory.cpython-311.pyc /json/__init__.pyc \
              lib/python3/dist-packages/greeting/__pycache__/__init__.cpython-311.pyc app/reporting/__init__.py; do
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
numpy_value='"numpy": {
    "value": 21.0,'
[[ " ${packages[*]} " != *" numpy "* ]] || expect_contains "numpy computes" "$numpy_value" "$out"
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
    /execve\(/ && / = 0$/ && /app\/main\.py"/ { python[$1] = 1; next }
    python[$1] && /openat\(/ && !/ = -1 / {
      match($0, /"[^"]*"/); path = substr($0, RSTART + 1, RLENGTH - 2)
      if (index(path, tree) != 1 && (path ~ /\.so(\.[0-9.]+)?$/ || path ~ /python3/)) print path
    }' "$work/trace")
  [[ -z "$foreign" ]] || fail "the interpreter used files of this machine: $foreign"
  grep -q "$XDG_CACHE_HOME/vandolin/[^\"]*/app/main.py\", \\[" "$work/trace" ||
    fail "the trace shows no start of the main program"
else
  echo "strace cannot trace here; the check for files of this machine did not run"
fi

# Alone in an empty root (vandolin try): no shell, no Python, no C library,
# no loader, no home; the run unpacks below the root's own /tmp. The test's
# cache directory is left behind: below /tmp, as in a clone there, the
# root's /tmp would hold it.
cd "$work"
status=0
out=$(env -u XDG_CACHE_HOME HOME=/nonexistent "$build/vandolin" try "$program" 2>"$work/stderr") || status=$?
if ((status == 125)) && grep -q "cannot make the empty root" "$work/stderr"; then
  echo "SKIP: no empty root here: $(cat "$work/stderr")"
  skipped=1
else
  ((status == 0)) || { cat "$work/stderr"; fail "the program did not run in an empty root"; }
  expect_contains "fruit totals in an empty root" '"value": 9.0' "$out"
  expect_contains "from the tree in an empty root" '"prefix": "/tmp/vandolin-' "$out"
  [[ " ${packages[*]} " != *" numpy "* ]] || expect_contains "numpy in an empty root" "$numpy_value" "$out"
fi
echo "python-app test passed"
[[ -z ${skipped:-} ]] || exit 77
