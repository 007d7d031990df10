# Helpers for the install and example tests: sourced, with set -euo pipefail.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# expect_eq WHAT EXPECTED ACTUAL
expect_eq() {
  [[ "$2" == "$3" ]] || fail "$1: expected [$2], got [$3]"
}

# expect_contains WHAT NEEDLE HAYSTACK
expect_contains() {
  [[ "$3" == *"$2"* ]] || fail "$1: [$2] not found in [$3]"
}

# Whether this machine lets a test run a program in a root holding nothing
# but the program and /proc: no shell, no C library, no loader.
can_run_in_empty_root() {
  [[ $(id -u) == 0 ]] && unshare -m true 2>/dev/null
}

# make_empty_root ROOT PROGRAM: ROOT with /proc and PROGRAM at its top.
make_empty_root() {
  mkdir -p "$1/proc"
  cp "$2" "$1/"
}

# in_empty_root ROOT COMMAND [ARG...]: runs COMMAND (a path inside ROOT) in
# ROOT, in a mount namespace of its own; the run unpacks below ROOT's top.
in_empty_root() {
  XDG_CACHE_HOME=/ unshare -m sh -c 'root=$1; shift; mount -t proc proc "$root/proc" && exec chroot "$root" "$@"' \
    sh "$@"
}
