#!/usr/bin/env python3
"""How fast quorvel answers, measured from the terminal's side.

Runs the real game on an 80 by 24 pseudo-terminal that speaks the keyboard
protocol, reaches the game screen, then presses and releases keys that each
change the screen (Right, Left, Space) a few hundred times, timing each from
the key event to the first and to the last byte of the repaint. In the same
run it drives a floor program, built here: a raw-mode program that answers
each key byte with a screen of the same size in one write. Then it times the
clock's repaints, the start to the first level screen, and asks the terminal
benchmark for the idle frame's cost.

Usage: python3 bench/latency_probe.py [--build build] [--presses 300] [--ticks 22]
"""

import argparse
import fcntl
import json
import os
import re
import select
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
from fake_terminal import controlling  # noqa: E402
from game_screens import HELP_TAIL, LEVEL_NAMES, PROMPT  # noqa: E402

SYNC_END = b"\x1b[?2026l"
KEYS = {  # press, release, under the keyboard protocol
    "right": (b"\x1b[C", b"\x1b[1;1:3C"),
    "left": (b"\x1b[D", b"\x1b[1;1:3D"),
    "space": (b"\x1b[32u", b"\x1b[32;1:3u"),
    "escape": (b"\x1b[27u", b"\x1b[27;1:3u"),
}
CLOCK = re.compile(rb"\t\t(\d+ : \d\d)")
# What the game writes on its screens, as the probe waits for it.
LEVEL_SCREEN_END = ("\t" + LEVEL_NAMES[0]).encode()
GAME_SCREEN_END = HELP_TAIL.encode()
END_PROMPT = PROMPT.encode()

FLOOR_SOURCE = r"""
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>
/* Answers each key byte with the same screen, in one write. */
int main(int argc, char **argv) {
    static char screen[65536];
    FILE *f = fopen(argv[1], "rb");
    size_t length = fread(screen, 1, sizeof screen, f);
    fclose(f);
    struct termios saved, raw;
    tcgetattr(0, &saved);
    raw = saved;
    raw.c_lflag &= ~(ECHO | ICANON);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(0, TCSANOW, &raw);
    write(1, "ready", 5);
    char c;
    while (read(0, &c, 1) == 1 && c != 'q') {
        write(1, screen, length);
    }
    tcsetattr(0, TCSANOW, &saved);
    return 0;
}
"""


class Pty:
    """A pseudo-terminal that answers the protocol and attributes queries."""

    def __init__(self, argv, wrap=None):
        self.master, self.slave = os.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        self.started = time.perf_counter()
        self.process = subprocess.Popen(
            (wrap or []) + argv, stdin=self.slave, stdout=self.slave, stderr=subprocess.DEVNULL,
            preexec_fn=controlling(os.ttyname(self.slave)), close_fds=True,
        )
        self.pending = b""
        self.flags = 0

    def read(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return b""
        try:
            data = os.read(self.master, 65536)
        except OSError:
            return b""
        self._answer(data)
        return data

    def _answer(self, data):
        # Queries may be split across reads: keep a short tail. The flags
        # query is answered with the flags in force, as a terminal does.
        self.pending = (self.pending + data)[-64:]
        for pushed in re.findall(rb"\x1b\[>(\d+)u", self.pending):
            self.flags = int(pushed)
        if b"\x1b[<u" in self.pending:
            self.flags = 0
        if b"\x1b[?u" in self.pending:
            os.write(self.master, b"\x1b[?%du" % self.flags)
        if b"\x1b[c" in self.pending:
            os.write(self.master, b"\x1b[?62;22c")
        if re.search(rb"\x1b\[(\?u|c|>\d+u|<u)", self.pending):
            self.pending = b""

    def read_until(self, marker, timeout=5.0):
        deadline = time.perf_counter() + timeout
        seen = b""
        while marker not in seen:
            left = deadline - time.perf_counter()
            if left <= 0:
                raise RuntimeError("timed out waiting for %r; got %r" % (marker, seen[-200:]))
            seen += self.read(left)
        return seen

    def drain(self, quiet=0.002):
        while self.read(quiet):
            pass

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        os.close(self.master)
        os.close(self.slave)


def write_syscalls(pid):
    with open("/proc/%d/io" % pid) as io:
        for line in io:
            if line.startswith("syscw:"):
                return int(line.split()[1])
    return 0


def game_pid(process):
    """The game itself: where it led its session, the process started here
    stays as its guardian, and the game is that one's child."""
    pid = process.pid
    try:
        with open("/proc/%d/comm" % pid) as comm:
            if comm.read().strip() != "quorvel-guard":
                return pid
        with open("/proc/%d/task/%d/children" % (pid, pid)) as children:
            found = children.read().split()
        return int(found[0]) if found else pid
    except OSError:
        return pid


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def time_key(term, press, release, done):
    """Seconds from writing `press` to the first and last byte of the answer
    (the answer is complete when `done(bytes)`), the bytes, and the writes."""
    term.drain()
    writes_before = write_syscalls(game_pid(term.process))
    start = time.perf_counter()
    os.write(term.master, press)
    got = b""
    first = None
    while not done(got):
        data = term.read(2.0)
        if not data:
            raise RuntimeError("no answer to a key")
        now = time.perf_counter()
        if first is None:
            first = now
        got += data
    last = time.perf_counter()
    writes = write_syscalls(game_pid(term.process)) - writes_before
    if release:
        os.write(term.master, release)
    return first - start, last - start, got, writes


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def summary(name, samples):
    firsts = [s[0] * 1000 for s in samples]
    lasts = [s[1] * 1000 for s in samples]
    return {
        "name": name,
        "first_median": statistics.median(firsts),
        "first_p95": percentile(firsts, 95),
        "last_median": statistics.median(lasts),
        "last_p95": percentile(lasts, 95),
        "bytes": statistics.median(len(s[2]) for s in samples),
        "writes": statistics.median(s[3] for s in samples),
        "count": len(samples),
    }


def measure_game(game, presses):
    term = Pty([game])
    try:
        term.read_until(LEVEL_SCREEN_END)
        startup = time.perf_counter() - term.started
        term.drain(0.05)
        os.write(term.master, KEYS["space"][0])
        time.sleep(0.02)
        os.write(term.master, KEYS["space"][1])
        term.read_until(GAME_SCREEN_END)
        samples = []
        keys = ["right", "left", "space"]
        last_clock = None
        forks_before = machine_forks()
        while len(samples) < presses:
            key = keys[len(samples) % 3]
            sample = time_key(term, KEYS[key][0], KEYS[key][1], lambda b: SYNC_END in b)
            clock = CLOCK.search(sample[2])
            clock = clock.group(1) if clock else None
            # A clock tick in between would answer before the key: drop it.
            if last_clock is None or clock == last_clock:
                samples.append(sample)
            last_clock = clock
            time.sleep(0.006)  # the release is seen; it repaints nothing
        forks = machine_forks() - forks_before
        repaint = samples[-1][2]
        ticks = []
        term.drain(0.01)
        while len(ticks) < TICKS + 1:
            data = term.read(3.0)
            if not data:
                raise RuntimeError("the clock stopped repainting")
            if b"\x1b[?2026h" in data:
                ticks.append(time.perf_counter())
        rss = peak_rss_kib(game_pid(term.process))
        os.write(term.master, KEYS["escape"][0])
        term.read_until(END_PROMPT)
        os.write(term.master, b"\r")
        term.process.wait(5)
        return {
            "startup_ms": startup * 1000,
            "keys": summary("quorvel", samples),
            "repaint": repaint,
            "forks": forks,
            "ticks": [(b - a) * 1000 for a, b in zip(ticks, ticks[1:])],
            "rss_kib": rss,
        }
    finally:
        term.close()


def machine_forks():
    with open("/proc/stat") as stat:
        for line in stat:
            if line.startswith("processes "):
                return int(line.split()[1])
    return 0


def children_spawned(game):
    """Processes the game itself starts in a short scripted session, counted
    by strace; None where strace is missing."""
    if not shutil.which("strace"):
        return None
    with tempfile.TemporaryDirectory() as work:
        log = os.path.join(work, "trace")
        term = Pty([game], wrap=["strace", "-f", "-qq", "-e", "trace=fork,vfork,clone,clone3,execve",
                                 "-o", log])
        try:
            term.read_until(LEVEL_SCREEN_END, 10)
            for key in ["space", "right", "space", "left", "escape"]:
                os.write(term.master, KEYS[key][0])
                time.sleep(0.05)
                os.write(term.master, KEYS[key][1])
                time.sleep(0.05)
            term.read_until(END_PROMPT)
            os.write(term.master, b"\r")
            term.process.wait(10)
        finally:
            term.close()
        with open(log) as trace:
            calls = [line for line in trace if re.search(r"\b(v?fork|clone3?|execve)\(", line)]
        return max(0, len(calls) - 1)  # the game's own execve


def measure_floor(screen, presses):
    with tempfile.TemporaryDirectory() as work:
        source = os.path.join(work, "floor.c")
        binary = os.path.join(work, "floor")
        screen_file = os.path.join(work, "screen")
        with open(source, "w") as f:
            f.write(FLOOR_SOURCE)
        with open(screen_file, "wb") as f:
            f.write(screen)
        subprocess.run(["cc", "-O2", "-o", binary, source], check=True)
        term = Pty([binary, screen_file])
        try:
            term.read_until(b"ready")
            # What the game's repaint looks like on the terminal's side.
            expected = screen.replace(b"\n", b"\r\n")
            samples = []
            while len(samples) < presses:
                sample = time_key(term, b"x", None, lambda b: len(b) >= len(expected))
                samples.append(sample)
                time.sleep(0.006)
            os.write(term.master, b"q")
            term.process.wait(5)
            return summary("floor", samples)
        finally:
            term.close()


def idle_frame(build):
    bench = os.path.join(build, "terminal_frame_bench")
    if not os.path.exists(bench):
        return None
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "bench.json")
        term = Pty([bench, "--benchmark_out=" + out, "--benchmark_out_format=json",
                    "--benchmark_min_time=0.5"])
        try:
            deadline = time.perf_counter() + 60
            while term.process.poll() is None and time.perf_counter() < deadline:
                term.read(0.1)
        finally:
            term.close()
        with open(out) as f:
            results = json.load(f)["benchmarks"]
        return {r["name"]: r["real_time"] for r in results}


TICKS = 22


def main():
    global TICKS
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--presses", type=int, default=300)
    parser.add_argument("--ticks", type=int, default=22)
    args = parser.parse_args()
    TICKS = max(20, args.ticks)
    game = os.path.join(args.build, "quorvel")
    if not os.path.exists(game):
        sys.exit("build the game first: %s is missing" % game)

    measured = measure_game(game, args.presses)
    # The floor writes exactly the game's last repaint, in one write.
    floor = measure_floor(measured["repaint"].replace(b"\r\n", b"\n"), args.presses)
    children = children_spawned(game)
    frames = idle_frame(args.build)
    keys = measured["keys"]
    ticks = measured["ticks"]

    print("Key to repaint, %d presses each (ms)" % keys["count"])
    print("%-10s %12s %12s %12s %12s %8s %8s" % (
        "", "first med", "first p95", "last med", "last p95", "bytes", "writes"))
    for row in (keys, floor):
        print("%-10s %12.3f %12.3f %12.3f %12.3f %8d %8d" % (
            row["name"], row["first_median"], row["first_p95"], row["last_median"],
            row["last_p95"], row["bytes"], row["writes"]))
    print("game / floor, completed repaint median: %.2f" % (keys["last_median"] / floor["last_median"]))
    print("forks of the game: %s (forks on the whole machine during the key loop: %d)" % (
        "not measured (no strace)" if children is None else children, measured["forks"]))
    print("clock repaints: %d intervals, mean %.3f ms, min %.3f, max %.3f" % (
        len(ticks), statistics.mean(ticks), min(ticks), max(ticks)))
    print("start to first level screen: %.1f ms" % measured["startup_ms"])
    print("peak resident memory: %.2f MiB" % (measured["rss_kib"] / 1024.0))
    if frames:
        for name, ns in frames.items():
            print("%s: %.1f ns" % (name, ns))
    else:
        print("idle frame on a terminal: build terminal_frame_bench to measure it")


if __name__ == "__main__":
    main()
