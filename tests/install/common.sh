# Helpers for the install tests: sourced, with set -euo pipefail.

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
