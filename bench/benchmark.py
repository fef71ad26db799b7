"""Measures avi-relabel side by side with what it competes with and writes BENCHMARKS.md.

Run it with bench/run, which builds what it needs first. The contestants take
turns within every round, so that drift of the machine falls on all of them
alike; each figure is a median over the rounds, with its spread.
"""

import argparse
import datetime
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HANDLER, COMPRESSION = 112, 188
BATCH_FILES = 2000
REMUX_FILES = 50
SIZES_MIB = [1, 4, 16, 64, 256]
BIG_SPARSE = 64 * 2**30
SHARE_FILES = 200
SHARE_DELAYS_MS = [0, 1, 2]
# The requests a program makes without waiting for their answer.
NOT_WAITED = {"RELEASE", "FORGET"}


def header(length=1024):
    """A DivX file of length bytes: the usual AVI header, the rest zero."""
    data = bytearray(length)
    for offset, text in ((0, b"RIFF"), (8, b"AVI LIST"), (20, b"hdrlavih"), (88, b"LIST"),
                         (96, b"strlstrh"), (108, b"vids"), (HANDLER, b"DIVX"), (164, b"strf"),
                         (COMPRESSION, b"DX50")):
        data[offset:offset + len(text)] = text
    return bytes(data)


def set_codes(paths, handler=b"DIVX", compression=b"DX50"):
    for path in paths:
        fd = os.open(path, os.O_WRONLY)
        os.pwrite(fd, handler, HANDLER)
        os.pwrite(fd, compression, COMPRESSION)
        os.close(fd)


def codes(path):
    with open(path, "rb") as f:
        f.seek(HANDLER)
        first = f.read(4)
        f.seek(COMPRESSION)
        return first, f.read(4)


def timed(command, cwd):
    start = time.perf_counter()
    proc = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit("%s failed: %s" % (command[:3], proc.stderr.decode(errors="replace")))
    return elapsed


def spread(values):
    """(median, 25th percentile, 75th percentile)."""
    q = statistics.quantiles(values, n=4, method="inclusive")
    return statistics.median(values), q[0], q[2]


def fmt_time(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return "%.3g %s" % (seconds / scale, unit)
    return "%.3g ns" % (seconds * 1e9)


def fmt_spread(values, formatter):
    median, low, high = spread(values)
    return "%s (%s–%s)" % (formatter(median), formatter(low), formatter(high))


def ratio(value):
    return "%.3f" % value


def make_avi(path, frames, size="640x480"):
    """A real DivX-tagged MPEG-4 AVI of frames noisy frames from ffmpeg's sources."""
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                    "testsrc2=s=%s:r=25" % size, "-vf", "noise=alls=40:allf=t", "-frames:v",
                    str(frames), "-c:v", "mpeg4", "-q:v", "2", "-vtag", "DIVX", path], check=True)


def remux_command(path):
    return ["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", path, "-c", "copy", "-vtag", "XVID",
            path + ".remux.avi"]


def syscalls(command, cwd, work):
    """The number of system calls command makes, counted by strace."""
    out = os.path.join(work, "strace.txt")
    subprocess.run(["strace", "-c", "-o", out] + command, cwd=cwd, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, check=True)
    with open(out) as f:
        total = [line.split() for line in f if line.rstrip().endswith("total")][-1]
    return int(total[3])


def bench_batch(tool, reference, rounds, work):
    folder = os.path.join(work, "batch")
    os.mkdir(folder)
    names = ["movie-%04d.avi" % i for i in range(BATCH_FILES)]
    paths = [os.path.join(folder, n) for n in names]
    for path in paths:
        with open(path, "wb") as f:
            f.write(header())
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "relabel.py")
    contestants = {
        "avi-relabel": [tool] + names,
        "reference": [reference] + names,
        "python script": [sys.executable, script] + names,
    }
    remux_dir = os.path.join(work, "remux-small")
    os.mkdir(remux_dir)
    small_avi = os.path.join(remux_dir, "small.avi")
    make_avi(small_avi, 1, size="64x48")
    remux_paths = [small_avi]
    for i in range(1, REMUX_FILES):
        remux_paths.append(os.path.join(remux_dir, "small-%02d.avi" % i))
        shutil.copyfile(small_avi, remux_paths[-1])

    times = {name: [] for name in list(contestants) + ["ffmpeg remux"]}
    order = list(contestants)
    for r in range(rounds):
        for name in order[r % len(order):] + order[:r % len(order)]:
            set_codes(paths)
            times[name].append(timed(contestants[name], folder) / BATCH_FILES)
            if codes(paths[0]) != (b"XVID", b"XVID") or codes(paths[-1]) != (b"XVID", b"XVID"):
                sys.exit("%s did not relabel the files" % name)
        total = sum(timed(remux_command(p), remux_dir) for p in remux_paths)
        times["ffmpeg remux"].append(total / REMUX_FILES)
    return times, os.path.getsize(small_avi)


def bench_sparse(tool, rounds, work):
    small, big = os.path.join(work, "small.avi"), os.path.join(work, "big.avi")
    for path in (small, big):
        with open(path, "wb") as f:
            f.write(header())
    os.truncate(big, BIG_SPARSE)
    times = {"1 KiB": [], "64 GiB": []}
    for r in range(rounds):
        pairs = [("1 KiB", small), ("64 GiB", big)]
        for label, path in (pairs if r % 2 == 0 else pairs[::-1]):
            set_codes([path])
            times[label].append(timed([tool, os.path.basename(path)], work))
    return times


def bench_start(programs, rounds, work):
    """One 1 KiB DivX file per run, process start included: the programs (label to path)
    run in turns within every round, each round's ratios taken on their own."""
    path = os.path.join(work, "start.avi")
    with open(path, "wb") as f:
        f.write(header())
    times = {label: [] for label in programs}
    order = list(programs)
    for r in range(rounds):
        for label in order[r % len(order):] + order[:r % len(order)]:
            set_codes([path])
            times[label].append(timed([programs[label], "start.avi"], work))
            if codes(path) != (b"XVID", b"XVID"):
                sys.exit("%s did not relabel the file" % label)
    return times


def bench_sizes(tool, rounds, work):
    folder = os.path.join(work, "sizes")
    os.mkdir(folder)
    probe = os.path.join(folder, "probe.avi")
    make_avi(probe, 50)
    per_frame = os.path.getsize(probe) / 50
    rows = []
    for mib in SIZES_MIB:
        path = os.path.join(folder, "%d-mib.avi" % mib)
        make_avi(path, max(1, round(mib * 2**20 / per_frame)))
        relabel, remux = [], []
        for r in range(rounds):
            set_codes([path])
            steps = [(relabel, [tool, os.path.basename(path)]), (remux, remux_command(path))]
            for times, command in (steps if r % 2 == 0 else steps[::-1]):
                times.append(timed(command, folder))
        os.remove(path + ".remux.avi")
        rows.append((os.path.getsize(path), relabel, remux))
        os.remove(path)
    return rows


def count_syscalls(tool, reference, work):
    folder = os.path.join(work, "strace")
    os.mkdir(folder)
    counts = {}
    for n in (100, 300):
        names = ["movie-%03d.avi" % i for i in range(n)]
        for name in names:
            with open(os.path.join(folder, name), "wb") as f:
                f.write(header())
        for label, program in (("avi-relabel", tool), ("reference", reference)):
            set_codes([os.path.join(folder, name) for name in names])
            counts[(label, n)] = syscalls([program] + names, folder, work)
    return {label: (counts[(label, 300)] - counts[(label, 100)]) / 200
            for label in ("avi-relabel", "reference")}


def share_files():
    """The three kinds of file of the share case: {kind: bytes}."""
    divx = header()
    xvid = bytearray(divx)
    xvid[HANDLER:HANDLER + 4] = xvid[COMPRESSION:COMPRESSION + 4] = b"XVID"
    return {"DivX": divx, "XVID": bytes(xvid), "100 bytes": divx[:100]}


def on_share(share_fs, delay_ms, data, command, work):
    """Serves SHARE_FILES files of data on share_fs, answering each request after
    delay_ms, and runs command on them there; returns the time the run took and the
    requests it waited for, {kind: count}."""
    folder = os.path.join(work, "share")
    start, mount, counts = (os.path.join(folder, n) for n in ("start", "mount", "counts"))
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(start)
    os.mkdir(mount)
    names = ["movie-%03d.avi" % i for i in range(SHARE_FILES)]
    for name in names:
        with open(os.path.join(start, name), "wb") as f:
            f.write(data)
    server = subprocess.Popen([share_fs, str(delay_ms * 1000), start, mount, counts],
                              stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while not os.path.ismount(mount):
        if server.poll() is not None or time.monotonic() > deadline:
            sys.exit("share_fs did not mount")
        time.sleep(0.01)
    try:
        elapsed = timed(command + names, mount)
    finally:
        subprocess.run(["fusermount3", "-u", mount], check=True)
        server.wait(timeout=60)
    with open(counts) as f:
        waited = {kind: int(n) for kind, n in (line.split() for line in f)
                  if kind not in NOT_WAITED}
    return elapsed, waited


def bench_share(programs, share_fs, rounds, work):
    """Each program (label to path) on every kind of file at every delay, in turns
    within every round. Returns {(label, kind, delay): [time per file]} and
    {(label, kind): {request kind: requests per file}} from the first round."""
    times, requests = {}, {}
    order = list(programs)
    for r in range(rounds):
        for kind, data in share_files().items():
            for delay in SHARE_DELAYS_MS:
                for label in order[r % len(order):] + order[:r % len(order)]:
                    elapsed, waited = on_share(share_fs, delay, data, [programs[label]], work)
                    times.setdefault((label, kind, delay), []).append(elapsed / SHARE_FILES)
                    requests.setdefault((label, kind), {k: n / SHARE_FILES
                                                        for k, n in waited.items()})
    return times, requests


def plot(size_rows, sparse, png):
    data = png + ".dat"
    with open(data, "w") as f:
        for size, relabel, remux in size_rows:
            f.write("%d %g %g\n" % (size, statistics.median(relabel), statistics.median(remux)))
        f.write("\n\n1024 %g\n%d %g\n" % (statistics.median(sparse["1 KiB"]), BIG_SPARSE,
                                           statistics.median(sparse["64 GiB"])))
    script = "\n".join([
        "set terminal pngcairo size 800,520 font 'sans,11'",
        "set output '%s'" % png,
        "set logscale xy",
        "set format xy '10^{%L}'",
        "set xrange [500:2e11]",
        "set xlabel 'file size (bytes)'",
        "set ylabel 'time per file (seconds)'",
        "set key top left",
        "set grid",
        "set title 'Relabelling one AVI file: avi-relabel against an ffmpeg remux'",
        "plot '%s' index 0 using 1:3 with linespoints title 'ffmpeg -c copy -vtag XVID', \\" % data,
        "     '%s' index 0 using 1:2 with linespoints title 'avi-relabel', \\" % data,
        "     '%s' index 1 using 1:2 with points pt 7 ps 1.5 title 'avi-relabel, 1 KiB and 64 GiB sparse'"
        % data,
    ])
    subprocess.run(["gnuplot"], input=script.encode(), check=True)
    os.remove(data)


def machine():
    model = "unknown processor"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem = int(f.readline().split()[1]) / 2**20
    return "%s, %d cores, %.0f GiB memory, Linux %s" % (model, os.cpu_count(), mem,
                                                        platform.release())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--reference", required=True,
                        help="the least-work program, linked as the tool is (statically)")
    parser.add_argument("--dynamic-reference", required=True,
                        help="the least-work program, loading the C library")
    parser.add_argument("--dynamic-tool", required=True,
                        help="avi-relabel as a distribution builds it, loading the C library")
    parser.add_argument("--floor", required=True,
                        help="the program that only opens by name, reads and writes")
    parser.add_argument("--share-fs", required=True, help="tests/share_fs, built")
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("--report", required=True, help="the Markdown file to write")
    parser.add_argument("--plot", required=True, help="the PNG file to write")
    parser.add_argument("--command", default="bench/run", help="how this run was started")
    args = parser.parse_args()
    tool, reference = os.path.abspath(args.tool), os.path.abspath(args.reference)
    dynamic_reference = os.path.abspath(args.dynamic_reference)
    dynamic_tool, floor = os.path.abspath(args.dynamic_tool), os.path.abspath(args.floor)

    work = tempfile.mkdtemp(prefix="avi-relabel-bench-")
    try:
        print("batch of %d files, %d rounds ..." % (BATCH_FILES, args.rounds), flush=True)
        batch, small_avi_size = bench_batch(tool, reference, args.rounds, work)
        print("one file, process start included ...", flush=True)
        start = bench_start({"avi-relabel": tool, "reference, static": reference,
                             "avi-relabel, dynamic": dynamic_tool,
                             "reference, dynamic": dynamic_reference}, 25 * args.rounds, work)
        print("1 KiB against 64 GiB ...", flush=True)
        sparse = bench_sparse(tool, 10 * args.rounds, work)
        print("real AVIs of growing size ...", flush=True)
        sizes = bench_sizes(tool, 5, work)
        print("system calls ...", flush=True)
        calls = count_syscalls(tool, reference, work)
        print("on a share, %d files at %s ms a request ..." % (
            SHARE_FILES, ", ".join(map(str, SHARE_DELAYS_MS))), flush=True)
        share_rounds = max(3, args.rounds // 4)
        share, requests = bench_share({"avi-relabel": tool, "reference": reference,
                                       "floor": floor}, os.path.abspath(args.share_fs),
                                      share_rounds, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    plot(sizes, sparse, args.plot)

    vs_ref = lambda name: [a / b for a, b in zip(batch[name], batch["reference"])]
    batch_ratio = statistics.median(vs_ref("avi-relabel"))
    sparse_ratio = statistics.median([b / s for b, s in zip(sparse["64 GiB"], sparse["1 KiB"])])
    start_vs = lambda tool, name: [a / b for a, b in zip(start[tool], start[name])]
    static_ratio = statistics.median(start_vs("avi-relabel", "reference, static"))
    dynamic_ratio = statistics.median(start_vs("avi-relabel, dynamic", "reference, dynamic"))
    share_vs = lambda label, kind, delay: [a / b for a, b in zip(
        share[(label, kind, delay)], share[("floor", kind, delay)])]
    share_goals = {"DivX": 0.95, "XVID": 1.25, "100 bytes": 0.60}
    share_ratio = {kind: statistics.median(share_vs("avi-relabel", kind, 2))
                   for kind in share_goals}
    extra_calls = calls["avi-relabel"] - calls["reference"]
    verdict = lambda ok: "met" if ok else "**missed**"

    lines = [
        "# Benchmarks",
        "",
        "Made by `%s` on %s, on %s." % (args.command, datetime.date.today().isoformat(), machine()),
        "Each figure is the median over the rounds, with the 25th and 75th percentiles in",
        "brackets; the contestants take turns within every round. Ratios are taken round by",
        "round against the reference (or the 1 KiB file), then their median.",
        "",
        "## Targets",
        "",
        "| target | measured | |",
        "|---|---|---|",
        "| batch time within 1.05 × the reference | %s × | %s |" % (ratio(batch_ratio),
                                                                  verdict(batch_ratio <= 1.05)),
        "| one file, process start included, the dynamic program within 1.05 × the"
        " dynamically linked reference | %s × | %s |" % (ratio(dynamic_ratio),
                                                          verdict(dynamic_ratio <= 1.05)),
        "| one file, process start included, the static program within 1.05 × the"
        " statically linked reference | %s × | %s |" % (ratio(static_ratio),
                                                         verdict(static_ratio <= 1.05)),
        "| a 64 GiB file within 1.05 × a 1 KiB one | %s × | %s |" % (ratio(sparse_ratio),
                                                                   verdict(sparse_ratio <= 1.05)),
        "| at most 1 system call per file more than the reference | %+.2f | %s |"
        % (extra_calls, verdict(extra_calls <= 1)),
    ] + [
        "| on a share at 2 ms a request, %s files within %.2f × the floor's time"
        " | %s × | %s |" % (kind, goal, ratio(share_ratio[kind]),
                            verdict(share_ratio[kind] <= goal))
        for kind, goal in share_goals.items()
    ] + [
        "",
    ] + [
        "## Batch: %d DivX files of 1 KiB in one run" % BATCH_FILES,
        "",
        "Time per file, codes reset to DivX before every run. avi-relabel is linked",
        "statically, as in the release tar.gz. The reference (`bench/reference.cpp`, linked",
        "the same way) records every signal that ends a program, as avi-relabel must, and",
        "does per file what a correct tool must do: a look at what the name reaches (an",
        "O_PATH open and a regular-file check of it, from what the kernel holds of the",
        "file), a non-blocking open for reading of that same file through its entry in the",
        "program's own /proc/self/fd (held once found to be procfs, and checked before each",
        "file to be this process's), checked to be that file and made blocking, the close",
        "of the look, one positioned read of the 80 bytes that hold both codes; for a DivX",
        "file an open for writing made the same way and one positioned write,",
        "every signal held around the write; then the closes. It writes its output in one",
        "buffer.",
        "The Python script is `bench/relabel.py`. The remux is ffmpeg",
        "started once per file on a real one-frame AVI of %d bytes (%d files per round),"
        "\nwriting a new file."
        % (small_avi_size, REMUX_FILES),
        "",
        "| contestant | time per file | ratio to the reference |",
        "|---|---|---|",
    ]
    for name in ("reference", "avi-relabel", "python script", "ffmpeg remux"):
        lines.append("| %s | %s | %s |" % (name, fmt_spread(batch[name], fmt_time),
                                            fmt_spread(vs_ref(name), ratio)))
    lines += [
        "",
        "## One file, process start included",
        "",
        "One run on one 1 KiB DivX file, as when a file is dropped on the program or a shell",
        "loop calls it once per file: most of the time is the start of the process. %d rounds,"
        % len(start["avi-relabel"]),
        "the four programs in turns; the ratios are taken round by round. The dynamic",
        "avi-relabel is the one a distribution builds (`cmake` with no options), the static",
        "one the release tar.gz holds; the static programs skip the dynamic loader and the",
        "C library's loading.",
        "",
        "| program | time per run | ratio to the reference linked the same way |",
        "|---|---|---|",
        "| reference, dynamic | %s | |" % fmt_spread(start["reference, dynamic"], fmt_time),
        "| avi-relabel, dynamic | %s | %s |" % (
            fmt_spread(start["avi-relabel, dynamic"], fmt_time),
            fmt_spread(start_vs("avi-relabel, dynamic", "reference, dynamic"), ratio)),
        "| reference, static | %s | |" % fmt_spread(start["reference, static"], fmt_time),
        "| avi-relabel, static | %s | %s |" % (
            fmt_spread(start["avi-relabel"], fmt_time),
            fmt_spread(start_vs("avi-relabel", "reference, static"), ratio)),
        "",
        "## Size: one file, 1 KiB against 64 GiB sparse",
        "",
        "The same DivX header; one run of avi-relabel on one file, start of the process included.",
        "",
        "| file | time per run |",
        "|---|---|",
        "| 1 KiB | %s |" % fmt_spread(sparse["1 KiB"], fmt_time),
        "| 64 GiB sparse | %s |" % fmt_spread(sparse["64 GiB"], fmt_time),
        "",
        "## Real AVIs of growing size",
        "",
        "MPEG-4 from ffmpeg's sources, 5 rounds each, cache warm.",
        "",
        "| size | avi-relabel | ffmpeg remux |",
        "|---|---|---|",
    ]
    for size, relabel, remux in sizes:
        lines.append("| %.1f MiB | %s | %s |" % (size / 2**20, fmt_spread(relabel, fmt_time),
                                                 fmt_spread(remux, fmt_time)))
    lines += [
        "",
        "![time against file size](%s)" % os.path.relpath(args.plot,
                                                          os.path.dirname(args.report) or "."),
        "",
        "## System calls per file",
        "",
        "Counted with `strace -c` over runs of 100 and 300 files; the difference over 200.",
        "Both hold every signal around a file's writes (two calls per changed file).",
        "",
        "| program | system calls per file |",
        "|---|---|",
        "| reference | %.2f |" % calls["reference"],
        "| avi-relabel | %.2f |" % calls["avi-relabel"],
        "",
        "## On a share",
        "",
        "%d files of each kind on `tests/share_fs`, a file system in memory that stands for"
        % SHARE_FILES,
        "a share whose client caches nothing: attribute and entry cache times 0, every read",
        "and write passed through, and each request the kernel sends it answered after a",
        "set delay, as a round trip to a server takes. It counts the requests by kind.",
        "The floor (`bench/floor.cpp`) only opens each file by name, reads the 80 bytes that",
        "hold both codes and, for DivX, opens it by name again and writes: it checks nothing",
        "a correct tool must check, so it shows how few requests the job could take.",
        "%d rounds; the ratios are taken round by round against the floor." % share_rounds,
        "",
        "Requests per file that the program waits for (RELEASE, sent after the close has",
        "returned, not counted); each run adds the same two for every program. For a file",
        "it does not change avi-relabel asks one more than the floor, the access check",
        "(ACCESS), so that a film it may not write is reported as not opened, as its lines",
        "say; for an XVID film that is 5 requests against 4, so its time there cannot come",
        "below 1.25 times the floor's:",
        "",
        "| program | DivX | XVID | 100 bytes |",
        "|---|---|---|---|",
    ]
    for label in ("avi-relabel", "reference", "floor"):
        cells = []
        for kind in share_goals:
            per = requests[(label, kind)]
            cells.append("%.0f (%s)" % (sum(per.values()), ", ".join(
                "%s %.0f" % (k, v) for k, v in sorted(per.items()) if round(v))))
        lines.append("| %s | %s |" % (label, " | ".join(cells)))
    lines += [
        "",
        "Time per file:",
        "",
        "| files | delay | floor | reference | avi-relabel | avi-relabel's ratio to the floor |",
        "|---|---|---|---|---|---|",
    ]
    for kind in share_goals:
        for delay in SHARE_DELAYS_MS:
            lines.append("| %s | %d ms | %s | %s | %s | %s |" % (
                kind, delay, fmt_spread(share[("floor", kind, delay)], fmt_time),
                fmt_spread(share[("reference", kind, delay)], fmt_time),
                fmt_spread(share[("avi-relabel", kind, delay)], fmt_time),
                fmt_spread(share_vs("avi-relabel", kind, delay), ratio)))
    lines += [
        "",
    ]
    with open(args.report, "w") as f:
        f.write("\n".join(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
