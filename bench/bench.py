#!/usr/bin/env python3
"""Start-up benchmark of packed programs against the hand pipeline and the
single-thread floor (bench/floor.cpp); run through scripts/bench."""
import argparse
import hashlib
import json
import os
import random
import re
import shutil
import statistics
import struct
import subprocess
import sys

# Larger than any tree: packs the one-frame layout.
ONE_FRAME = str(1 << 40)

MAIN_SCRIPT = """#!/bin/sh
[ -n "$BENCH_RSS_OUT" ] && grep VmRSS /proc/$PPID/status > "$BENCH_RSS_OUT"
exit 0
"""


def put_main(root):
    path = os.path.join(root, "run")
    with open(path, "w") as out:
        out.write(MAIN_SCRIPT)
    os.chmod(path, 0o755)


def pick(paths, low, high, total):
    """Sorted regular files with low <= size <= high until total bytes."""
    chosen, size = [], 0
    for path in sorted(paths):
        if size >= total:
            break
        if os.path.islink(path) or not os.path.isfile(path):
            continue
        length = os.path.getsize(path)
        if low <= length <= high:
            chosen.append(path)
            size += length
    return chosen


def walk_files(*roots):
    for root in roots:
        for directory, _, names in os.walk(root):
            for name in names:
                yield os.path.join(directory, name)


def copy_list(files, root):
    for source in files:
        target = os.path.join(root, source.lstrip("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(source, target)


def make_corpora(work):
    corpora = {}
    tiny = os.path.join(work, "tiny")
    os.makedirs(tiny)
    put_main(tiny)
    corpora["tiny"] = tiny

    typical = os.path.join(work, "typical")
    libs = [os.path.join("/usr/lib/x86_64-linux-gnu", n) for n in os.listdir("/usr/lib/x86_64-linux-gnu") if ".so" in n]
    copy_list(pick(libs, 300_000, 3_000_000, 28_000_000), typical)
    put_main(typical)
    corpora["typical"] = typical

    many = os.path.join(work, "many")
    stdlib = sorted((d for d in os.listdir("/usr/lib") if d.startswith("python3.")),
                    key=lambda d: [int(p) for p in d[len("python"):].split(".")])[-1]
    os.makedirs(os.path.join(many, "usr/share"))
    os.makedirs(os.path.join(many, "usr/lib"))
    subprocess.run(["cp", "-a", os.path.join("/usr/lib", stdlib), os.path.join(many, "usr/lib/")], check=True)
    subprocess.run(["cp", "-a", "/usr/share/zoneinfo", os.path.join(many, "usr/share/")], check=True)
    put_main(many)
    corpora["many"] = many

    big = os.path.join(work, "big")
    copy_list(pick(walk_files("/usr/bin", "/usr/lib"), 65_536, 32_000_000, 300_000_000), big)
    put_main(big)
    corpora["big"] = big
    return corpora


def manifest(root):
    """Parents first; what the floor writes and removes."""
    lines, files, links, size = [], 0, 0, 0
    for directory, dirs, names in os.walk(root):
        dirs.sort()
        relative = os.path.relpath(directory, root)
        if relative != ".":
            lines.append(f"d\t{relative}")
        for name in sorted(names + [d for d in dirs if os.path.islink(os.path.join(directory, d))]):
            path = os.path.join(directory, name)
            rel = os.path.normpath(os.path.join(relative, name))
            if os.path.islink(path):
                lines.append(f"l\t{os.readlink(path)}\t{rel}")
                links += 1
            else:
                info = os.stat(path)
                mode = 0o755 if info.st_mode & 0o100 else 0o644
                lines.append(f"f\t{mode:o}\t{info.st_size}\t{rel}")
                files += 1
                size += info.st_size
        dirs[:] = [d for d in dirs if not os.path.islink(os.path.join(directory, d))]
    return "\n".join(lines) + "\n", files, links, size


def attached_container(program):
    """The attached data of a packed program: header, frames, trailer; found
    through the stub's descriptor (format/stub_format.h), as the stub is
    stripped."""
    with open(program, "rb") as f:
        elf = f.read()
    phoff, = struct.unpack_from("<Q", elf, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", elf, 0x36)
    loads = []
    for i in range(phnum):
        kind, _, off, vaddr, _, filesz = struct.unpack_from("<IIQQQQ", elf, phoff + i * phentsize)
        if kind == 1:
            loads.append((off, vaddr, filesz))

    def offset(address):
        for off, vaddr, filesz in loads:
            if vaddr <= address < vaddr + filesz:
                return off + address - vaddr
        raise SystemExit(f"{program}: no segment holds {address:#x}")

    descriptor = elf.find(b"VDLSTUB1")
    if descriptor < 0:
        raise SystemExit(f"{program}: no stub descriptor")
    address = next(vaddr + descriptor - off for off, vaddr, filesz in loads if off <= descriptor < off + filesz)
    data_offset, length = struct.unpack_from("<qQ", elf, descriptor + 8)
    start = offset(address + data_offset)
    return elf[start:start + length]


def frame_count(data):
    """Frames in attached data: an index says how many, one frame has none."""
    if data[3:7] != struct.pack("<I", 0x184D2A5E) or data[11:19] != b"VDLFRMS1":
        return 1
    return struct.unpack_from("<I", data, 19)[0]


def threads_used(program, env, cpus=None):
    """The threads a run of the launcher says it unpacked on (VANDOLIN_DEBUG),
    None from a launcher that does not say; the tree it keeps is removed."""
    pin = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
    done = subprocess.run([program], env=dict(env, VANDOLIN_DEBUG="1"), stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True, preexec_fn=pin, check=True)
    kept = re.search(r"kept the unpacked tree in '([^']*)'", done.stderr)
    # Only inside the benchmark's own cache: the path comes from the program.
    if kept and kept.group(1).startswith(env["XDG_CACHE_HOME"] + os.sep):
        shutil.rmtree(kept.group(1))
    said = re.search(r"unpacked \d+ frames? on (\d+) threads?", done.stderr)
    return said.group(1) if said else None


def spread(values):
    """Interquartile range of per-round ratios."""
    low, _, high = statistics.quantiles(values, n=4, method="inclusive") if len(values) > 1 else values * 3
    return f"{low:.2f}–{high:.2f}"


MEASURE = None


def run_once(argv, env, phases=None, cpus=None):
    """Wall ms and peak RSS kB, taken by bench/measure.cpp; with phases (a
    list), the floor's step times are appended to it; with cpus, the command
    runs on those processors only."""
    if phases is not None:
        env = dict(env, BENCH_FLOOR_PHASES="1")
    pin = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
    done = subprocess.run([MEASURE] + argv, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE if phases is not None else None, text=True, preexec_fn=pin)
    if done.returncode != 0:
        raise SystemExit(f"failed ({done.returncode}): {' '.join(argv)}")
    elapsed, peak = done.stdout.split()
    if phases is not None:
        fields = done.stderr.split()
        phases.append({fields[i]: float(fields[i + 1]) for i in range(0, len(fields), 2)})
    return float(elapsed), int(peak)


def handover_probe(frame, runs, rounds, phases, floor_times, cpu_choice):
    """The decoding thread's slowdown when a second thread takes each decoded
    block (bench/handover.cpp), and the bound of a launcher that pays it."""
    handover = os.path.join(os.path.dirname(MEASURE), "handover")
    scratch = os.path.join(runs, "handover")
    os.makedirs(scratch, exist_ok=True)
    modes = ["alone", "spin", "read", "write"]
    times = {m: [] for m in modes}
    for _ in range(max(rounds, 30)):  # its ratios swing more than the starts do
        random.shuffle(modes)
        cpus = cpu_choice()
        pin = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
        for mode in modes:
            done = subprocess.run([handover, mode, frame, scratch], stdout=subprocess.PIPE, text=True, check=True,
                                  preexec_fn=pin)
            times[mode].append(float(done.stdout))
    slower = {m: statistics.median(t / a for t, a in zip(times[m], times["alone"])) for m in ("spin", "read", "write")}
    bound = statistics.median((p["decode"] * slower["write"] + p["run"] + p["remove"]) / t
                              for p, t in zip(phases, floor_times))
    return (f"\nHanding each decoded block to a second thread (bench/handover.cpp, libzstd, this frame, median "
            f"of per-round ratios to decoding alone): decoding takes {slower['spin']:.3f}x as long when that "
            f"thread only computes, touching no memory, {slower['read']:.3f}x when it reads the blocks, "
            f"{slower['write']:.3f}x when it writes them to a file; decode x "
            f"{slower['write']:.3f} + run + remove against the floor's time: {bound:.2f}\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--packer", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--results", required=True)
    parser.add_argument("--corpora", default="tiny,typical,many,big")
    parser.add_argument("--windows", default="", help="extra window logs to run vandolin with")
    parser.add_argument("--level", type=int, default=19)
    parser.add_argument("--window", type=int, required=True, help="the packer's default window log")
    parser.add_argument("--pack-rounds", type=int, default=3)
    parser.add_argument("--cpus", type=int, default=0,
                        help="processors per round, drawn at random, shared by its commands (0: all)")
    args = parser.parse_args()
    available_cpus = sorted(os.sched_getaffinity(0))
    if args.cpus > len(available_cpus):
        args.cpus = 0

    def cpu_choice():
        return random.sample(available_cpus, args.cpus) if args.cpus else None
    global MEASURE
    MEASURE = os.path.join(os.path.dirname(args.floor), "measure")

    # Absolute: the floor changes directory before it removes its own.
    work = os.path.abspath(args.work)
    cache = os.path.join(work, "cache")
    runs = os.path.join(work, "runs")
    shutil.rmtree(runs, ignore_errors=True)
    os.makedirs(runs)
    os.makedirs(cache, exist_ok=True)
    os.makedirs(args.results, exist_ok=True)
    trees = os.path.join(runs, "trees")
    os.makedirs(trees)
    corpora = make_corpora(trees)
    wanted = args.corpora.split(",")
    windows = sorted({21, args.window} | {int(w) for w in args.windows.split()})
    zstd_version = subprocess.run(["zstd", "--version"], capture_output=True, text=True).stdout.strip()
    placement = (f"every command of a round on the same {args.cpus} processors, drawn anew each round"
                 if args.cpus else "on all processors")
    pinned_cpus = 2 if (args.cpus or len(available_cpus)) > 2 else 0
    if pinned_cpus:
        placement += (f", but for the rows \"{pinned_cpus} processors\", run on {pinned_cpus} of them drawn anew "
                      f"each round (the floor row of that name too: it is one thread either way)")
    report = [f"# Start-up benchmark\n\n{os.cpu_count()} cores, {args.rounds} rounds, order shuffled each round, "
              f"{placement}; "
              f"level {args.level}, default window 2^{args.window}. Ratios are medians of the per-round ratios "
              f"to the row \"floor\" of the same round (bench/floor.cpp: one thread decoding the 2^21 frame "
              f"into a 128 KiB block, writing the files from memory, running the main program, removing the "
              f"files), with the interquartile range of those ratios. \"vandolin\" is the default packing, "
              f"in frames; \"one frame\", the same tree packed as one frame.\n"]
    summary = {}
    env = {k: v for k, v in os.environ.items() if k != "BENCH_RSS_OUT"}
    env["XDG_CACHE_HOME"] = os.path.join(runs, "xdg")

    # The packer's record order and frame cuts change the data too: packed again when they change.
    sources = ""
    for source in ("entry_order.cpp", "container_writer.h", "container_writer.cpp"):
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "packer", "core", "write", source)) as f:
            sources += f.read()
    for name in wanted:
        root = corpora[name]
        text, files, links, size = manifest(root)
        key = hashlib.sha256((text + zstd_version + str(args.level) + sources).encode()).hexdigest()[:16]
        with open(os.path.join(runs, f"{name}.manifest"), "w") as out:
            out.write(text)

        def container(window, framed):
            one_frame = [] if framed else ["--frame-size", ONE_FRAME]
            path = os.path.join(cache, f"{name}-{key}-w{window}-{'frames' if framed else 'one'}.zqv")
            if not os.path.exists(path):
                packed = os.path.join(runs, "packed")
                subprocess.run([args.packer, "pack", root, "-o", packed, "--main", "run", "--level", str(args.level),
                                "--window-log", str(window), "--quiet"] + one_frame, check=True)
                with open(path + ".tmp", "wb") as out:
                    out.write(attached_container(packed))
                os.rename(path + ".tmp", path)
            return path
        layouts = {"vandolin" if w == args.window else f"vandolin w{w}": container(w, True) for w in windows}
        layouts["vandolin one frame"] = container(args.window, False)
        programs = {}
        for number, (command, path) in enumerate(layouts.items()):
            programs[command] = os.path.join(runs, f"{name}-{number}")
            subprocess.run([args.packer, "link", path, "-o", programs[command]], check=True)
        frame = os.path.join(runs, f"{name}.zst")
        with open(frame, "wb") as out:
            with open(container(21, False), "rb") as f:
                out.write(f.read()[3:-8])
        tar_zst = os.path.join(cache, f"{name}-{key}-w{args.window}.tar.zst")
        if not os.path.exists(tar_zst):
            subprocess.run(f"tar -cf - -C '{root}' . | zstd -q -T0 -{args.level} --zstd=wlog={args.window} -c "
                           f"> '{tar_zst}.tmp' && mv '{tar_zst}.tmp' '{tar_zst}'", shell=True, check=True)

        commands = {c: [p] for c, p in programs.items()}
        hand_dir = os.path.join(runs, "hand")
        commands["hand pipeline"] = ["/bin/sh", "-c", 'mkdir "$1" && zstd -dcq "$2" | tar -x -C "$1" && "$1/run"; '
                                     's=$?; rm -rf "$1"; exit $s', "sh", hand_dir, tar_zst]
        commands["floor"] = [args.floor, frame, os.path.join(runs, f"{name}.manifest"), os.path.join(runs, "floor"),
                             os.path.join(root, "run"), "run"]
        pinned = {}
        if pinned_cpus:
            pinned = {f"{c}, {pinned_cpus} processors": c for c in ("vandolin", "vandolin one frame", "floor")}
            commands.update({p: commands[c] for p, c in pinned.items()})
        for argv in commands.values():  # warm the page cache
            run_once(argv, env)
        times = {c: [] for c in commands}
        rss = {c: [] for c in commands}
        phases = []
        for _ in range(args.rounds):
            order = list(commands)
            random.shuffle(order)
            # Every command of a round on the same processors, drawn anew
            # each round: a shared machine's processors differ in speed, and
            # a ratio within a round should not depend on where each landed;
            # the rows on fewer processors take theirs from the same set.
            cpus = cpu_choice()
            few = random.sample(cpus or available_cpus, pinned_cpus)
            for command in order:
                elapsed, peak = run_once(commands[command], env, phases if command == "floor" else None,
                                         few if command in pinned else cpus)
                times[command].append(elapsed)
                rss[command].append(peak)
        per_round = {c: [t / f for t, f in zip(times[c], times["floor"])] for c in commands}
        ratios = {c: statistics.median(r) for c, r in per_round.items()}
        to_vandolin = {c: statistics.median(t / v for t, v in zip(times[c], times["vandolin"])) for c in commands}
        rss_env = dict(env, BENCH_RSS_OUT=os.path.join(runs, "rss"))
        run_once(commands["vandolin"], rss_env)
        with open(os.path.join(runs, "rss")) as f:
            running_rss = f.read().split()[1]
        threads = threads_used(programs["vandolin"], env, cpu_choice())
        if threads and pinned_cpus:
            few = random.sample(cpu_choice() or available_cpus, pinned_cpus)
            threads += f" ({threads_used(programs['vandolin'], env, few)} on {pinned_cpus} processors)"
        with open(layouts["vandolin"], "rb") as f:
            frames = frame_count(f.read())
        framed, one = os.path.getsize(layouts["vandolin"]), os.path.getsize(layouts["vandolin one frame"])
        first = len(report)
        report.append(f"\n## {name}: {files} files, {links} links, {size / 1e6:.1f} MB; attached data "
                      f"{framed / 1e6:.2f} MB at 2^{args.window}, frames: {frames} (one frame: {one / 1e6:.2f} MB, "
                      f"{(framed - one) / one * 100:+.2f} % for the frames); threads: {threads or 'unknown'}\n\n"
                      "| command | median ms | ratio to floor | IQR | ratio to vandolin | peak RSS MB | attached MB |\n"
                      "|---|---:|---:|---:|---:|---:|---:|\n")
        for c in commands:
            attached = ""
            if c in layouts:
                attached = f"{os.path.getsize(layouts[c]) / 1e6:.2f}"
            elif c == "hand pipeline":
                attached = f"{os.path.getsize(tar_zst) / 1e6:.2f}"
            report.append(f"| {c} | {statistics.median(times[c]):.1f} | {ratios[c]:.2f} | {spread(per_round[c])} | "
                          f"{to_vandolin[c]:.2f} | {statistics.median(rss[c]) / 1024:.1f} | {attached} |\n")
        report.append(f"\nVmRSS of the launcher while the main program runs: {running_rss} kB\n")
        steps = {k: statistics.median(p[k] for p in phases) for k in phases[0]}
        # With one thread decoding, only the writes can hide behind the decode.
        bound = statistics.median((p["decode"] + p["run"] + p["remove"]) / t for p, t in zip(phases, times["floor"]))
        report.append("\nThe floor's steps (median ms): " + ", ".join(f"{k} {v:.1f}" for k, v in steps.items()) +
                      f"; decode + run + remove against the floor's time: {bound:.2f}\n")
        if size > 4 * 131072:
            report.append(handover_probe(frame, runs, args.rounds, phases, times["floor"], cpu_choice))
        summary[name] = ratios
        print("".join(report[first:]), flush=True)

    stub = os.path.join(runs, "stub")
    subprocess.run([args.packer, "pack", corpora["tiny"], "-o", stub, "--quiet"], check=True)
    report.append(f"\nPacked tiny program (the launcher and a few bytes of data): {os.path.getsize(stub)} bytes\n")

    typical = corpora["typical"]
    pack_times, tar_times = [], []
    packed, tar_out = os.path.join(runs, "pack.out"), os.path.join(runs, "pack.tar.zst")
    for _ in range(args.pack_rounds):
        jobs = [("vandolin", [args.packer, "pack", typical, "-o", packed, "--main", "run", "--quiet"]),
                ("tar", ["/bin/sh", "-c", f"tar -cf - -C '{typical}' . | zstd -q -T0 -{args.level} "
                                          f"--zstd=wlog={args.window} -c > '{tar_out}'"])]
        random.shuffle(jobs)
        for which, argv in jobs:
            elapsed, _ = run_once(argv, env)
            (pack_times if which == "vandolin" else tar_times).append(elapsed / 1000)
    data = len(attached_container(packed))
    report.append(f"\n## Packing typical (level {args.level}, window 2^{args.window}, median of {args.pack_rounds})\n\n"
                  "| command | s | bytes |\n|---|---:|---:|\n"
                  f"| vandolin pack | {statistics.median(pack_times):.2f} | {data} (attached data) |\n"
                  f"| tar -c \\| zstd -T0 | {statistics.median(tar_times):.2f} | {os.path.getsize(tar_out)} |\n")

    with open(os.path.join(args.results, "startup.md"), "w") as out:
        out.write("".join(report))
    with open(os.path.join(args.results, "ratios.dat"), "w") as out:
        names = [c for c in next(iter(summary.values()))]
        out.write("corpus " + " ".join(f'"{c}"' for c in names) + "\n")
        for corpus, ratios in summary.items():
            out.write(corpus + " " + " ".join(f"{ratios.get(c, 0):.3f}" for c in names) + "\n")
    if shutil.which("gnuplot"):
        columns = len(names)
        plot = (f"set terminal png size 900,500; set output '{os.path.join(args.results, 'ratios.png')}';"
                "set style data histogram; set style histogram cluster gap 1; set style fill solid border -1;"
                "set ylabel 'time / floor (median)'; set key top right; set yrange [0:*];"
                f"set title 'Start-up against the single-thread floor ({args.rounds} rounds)';"
                f"plot for [i=2:{columns + 1}] '{os.path.join(args.results, 'ratios.dat')}' using i:xtic(1) title columnhead")
        subprocess.run(["gnuplot", "-e", plot], check=True)
    print("".join(report[-2:]))
    print(f"results in {args.results}/startup.md and ratios.png")


if __name__ == "__main__":
    sys.exit(main())
