#!/usr/bin/env bash
# The README's "Pack your own application" recipes against what the examples
# do: the Python main program shown is examples/python-app/run.sh, the
# options shown for the build scripts exist, the commands and options the
# text names are the ones the scripts run, and the CMake excerpt's calls are
# those of examples/native-app/CMakeLists.txt. Given a build directory with a
# packer, it also runs the general recipe on a small tree and the native-app
# commands, offline, in a scratch directory.
#
#   tests/readme_recipes_test.sh [BUILD_DIR]
#
# Registered with CTest as readme_recipes (label install).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:+$(cd "$1" && pwd)}

python3 - "$root" <<'EOF'
import re, shlex, sys
from pathlib import Path

root = Path(sys.argv[1])
readme = (root / "README.md").read_text()
section = readme.split("## Pack your own application", 1)[1].split("\n## ", 1)[0]
failures = []

def check(ok, what):
    if not ok:
        failures.append(what)

def blocks(text):
    """Indented code blocks (4 spaces, or 7 inside a list item), dedented."""
    found, current, indent = [], [], None
    for line in text.split("\n") + [""]:
        if line.strip() and indent is not None and line.startswith(" " * indent):
            current.append(line[indent:])
            continue
        if current:
            found.append("\n".join(current))
            current, indent = [], None
        lead = len(line) - len(line.lstrip(" "))
        if line.strip() and lead in (4, 7) and not re.match(r"\s*(\d+\.|-) ", line):
            indent, current = lead, [line[lead:]]
    return found

code = blocks(section)

# The Python main program's #! line is main.py's.
expected = (root / "examples/python-app/app/main.py").read_text().splitlines()[0]
shown = [b for b in code if b.startswith("#!/usr/bin/python3")]
check(shown == [expected], "the Python main program's #! line differs from examples/python-app/app/main.py's")

# Every option shown for a build script is one of its case labels.
for block in code:
    for line in block.splitlines():
        if not re.match(r"examples/[\w-]+/build\.sh ", line):
            continue
        words = shlex.split(line, comments=True)
        script = (root / words[0]).read_text()
        labels = set(re.findall(r"^\s+([-\w|=*]+)\)", script, re.M))
        options = {part for label in labels for part in label.split("|")}
        for word in words[1:]:
            if word.startswith("-"):
                check(word in options, f"{words[0]} has no option {word}")

# What the text says the scripts run, as the scripts have it.
said = [
    ("examples/python-app/build.sh", 'main=app/main.py'),
    ("examples/python-app/build.sh", 'cp "$(realpath "$python")" "$stage/bin/python3"'),
    ("examples/python-app/build.sh", 'cp -a "$app/." "$stage/app/"'),
    ("examples/python-app/build.sh", '-name __pycache__ -o -name .git -o -name node_modules'),
    ("examples/python-app/build.sh", '--invalidation-mode unchecked-hash'),
    ("examples/python-app/build.sh", '--main "$main" --level "$level" --portable'),
    ("examples/python-app/build.sh", 'vandolin=${VANDOLIN:-$root/build/vandolin}'),
    ("examples/node-app/build.sh", '--main app/index.js --level "$level" --strict --portable'),
    ("examples/node-app/build.sh", 'cp -a "$app/." "$stage/app/"'),
    ("examples/node-app/build.sh", 'scripts=(--ignore-scripts)'),
    ("examples/node-app/app/index.js", '#!/usr/bin/env node\n'),
    ("examples/native-app/src/main.cpp", 'read_symlink("/proc/self/exe")'),
]
# npm ci with the same options (its log level aside).
npm = re.search(r"`npm ci ([^`]*)`", section)
ran = re.search(r"&& npm ci ([^>)]*)", (root / "examples/node-app/build.sh").read_text())
check(npm is not None and ran is not None, "no npm ci command in the Node.js recipe or in build.sh")
if npm and ran:
    # build.sh's install scripts stay off unless --scripts is given.
    options = lambda text: {o.replace('"${scripts[@]}"', "--ignore-scripts") for o in text.split()
                            if not o.startswith("--loglevel")}
    check(options(npm.group(1)) == options(ran.group(1)), "the Node.js recipe's npm ci options are not build.sh's")
for path, text in said:
    check(text in (root / path).read_text(), f"{path} does not run {text!r}")

# The CMake excerpt's calls are the example's, argument for argument (the
# order of keyword arguments aside).
def calls(text):
    text = re.sub(r"#[^\n]*", "", text)
    return {m.group(1) + " " + m.group(2).split()[0]: sorted(m.group(2).split())
            for m in re.finditer(r"(\w+)\(([^)]*)\)", text) if m.group(2).split()}

excerpt = [b for b in code if "vandolin_add_program(" in b]
check(len(excerpt) == 1, "no CMake excerpt with vandolin_add_program")
if excerpt:
    example = calls((root / "examples/native-app/CMakeLists.txt").read_text())
    for name, arguments in calls(excerpt[0]).items():
        check(example.get(name) == arguments, f"the excerpt's {name}(...) is not the example's")

for failure in failures:
    print("FAIL:", failure, file=sys.stderr)
if failures:
    sys.exit(1)
print("README recipes match the examples")
EOF

[[ -n $build ]] || exit 0
vandolin() { "$build/vandolin" "$@"; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export XDG_CACHE_HOME="$scratch/cache"

# The general recipe, as the README shows it, on a tree with a main program
# that finds its data beside itself.
cd "$scratch"
mkdir -p stage/share
printf '#!/bin/sh\nhere=${0%%/*}\nprintf "%%s %%s\\n" "$(cat "$here/share/text")" "$*"\n' > stage/run
chmod +x stage/run
echo packed > stage/share/text
mkdir stage/__pycache__ && echo x > stage/__pycache__/left.pyc
recipe=$(awk '/^## Pack your own application/{on=1} /^## Where/{on=0} on' "$root/README.md" |
  sed -n 's/^       \(vandolin pack .*\|vandolin list .*\|\.\/myapp .*\)$/\1/p' | sed 's/  *#.*//')
[[ $(grep -c . <<<"$recipe") == 4 ]] || { echo "FAIL: the general recipe's four commands not found" >&2; exit 1; }
log=$(eval "$recipe" 2>&1) || { echo "$log" >&2; echo "FAIL: the general recipe failed" >&2; exit 1; }
grep -q '^file x .* run  (main program)$' <<<"$log" || { echo "$log" >&2; echo "FAIL: list shows no main program run" >&2; exit 1; }
grep -q '__pycache__' <<<"$(vandolin list myapp)" && { echo "FAIL: --exclude __pycache__ packed it" >&2; exit 1; }
[[ $(tail -n 1 <<<"$log") == "packed --some-argument" ]] || { echo "$log" >&2; echo "FAIL: the packed program's output" >&2; exit 1; }

# The native-app commands, building into the scratch directory.
cd "$root"
native=$(sed -n 's/^    \(cmake .*native-app.*\|build\/native-app\/onefile\/wordfreq .*\)$/\1/p' README.md)
[[ $(grep -c . <<<"$native") == 3 ]] || { echo "FAIL: the native-app commands not found" >&2; exit 1; }
native=${native//build\/native-app/$scratch\/native-app}
native=${native//\$PWD\/build/$build}
out=""
while IFS= read -r command; do
  out=$(eval "$command" 2>"$scratch/native.err") ||
    { cat "$scratch/native.err" >&2; echo "FAIL: $command" >&2; exit 1; }
done <<<"$native"
[[ $(grep -c . <<<"$out") == 3 ]] || { echo "FAIL: wordfreq -n 3 printed: $out" >&2; exit 1; }
echo "README recipes run"
