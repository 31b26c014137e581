#!/usr/bin/env python3
"""Plays quorvel on the Linux text console, in a virtual machine.

QEMU (software emulation: no KVM here) boots Debian's own kernel with a small
initramfs of the tool's making: busybox, kbd's kbd_mode, and the game built
static. A shell runs on tty1, as after a login; the game is typed there and
played with real key events sent through QEMU's monitor (QMP input-send-event,
key down and key up apart), and the screen is read back from /dev/vcs1 by a
small agent on the serial line, which also runs commands from outside (a kill
from another terminal) and reads the console's keyboard mode. QEMU's keyboard
sends no autorepeat of its own: the kernel makes it (atkbd.softrepeat=1), as a
real keyboard's would come.

What it plays: quorvel-keys (the key source, the Shift keys apart, Escape held
to leave); a whole game (a held arrow steps once, two quick taps step twice,
moves and a toggle, Left Shift held shows the model and Right Shift does not,
Alt+F2 then Alt+F1 leaves the console and comes back, Tab, the win, Enter,
exit status 0); kill -9 and a crash during play, a stop from outside, and
QUORVEL_NO_RAW_KEYBOARD=1; after each, the keyboard mode and the settings are
compared with how they were found, and a shell command typed at the prompt
must run. It also times key events to the screen.

Needs, from Debian: qemu-system-x86, linux-image-amd64 (a kernel in /boot),
busybox-static, kbd. Run by tools/survey_terminals.py --only linux-console,
or alone:

Usage: python3 tools/linux_console_rig.py [--source .] [--json FILE] [--keep DIR]
       python3 tools/linux_console_rig.py --check --game PATH --keys-tool PATH

With --check it runs what the test command asks of the console (and needs
console-data besides, for the keymaps): with the keyboard found in K_UNICODE
and in K_XLATE, each given back after the game and after kill -9; and under
the German, French and Dvorak keymaps, Ctrl+Z and Ctrl+C from the keys those
maps give ^Z and ^C, while Ctrl with the US positions of Z and C asks nothing;
and with Escape and Caps Lock swapped in the map, Caps Lock is Escape.
It plays the programs as built, their shared libraries copied in.
"""

import argparse
import base64
import glob
import json
import os
import re
import shutil
import socket
import statistics
import stat
import subprocess
import sys
import tempfile
import time

from game_screens import at_prompt, cursor_of, grid, level, same_switches, won

PACKAGES = ["qemu-system-x86", "linux-image-amd64", "busybox-static", "kbd"]
COLUMNS, LINES = 80, 25

# The agent on the serial line: commands in, answers between markers out.
INIT = r"""#!/bin/sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
insmod /lib/evdev.ko
mkdir -p /tmp
# ENV: what an interactive shell reads first (the check's own commands).
export PATH=/bin HOME=/root TERM=linux ENV=/etc/shell-commands
mkdir -p /root
# tty1: an interactive shell leading its session, as after a login, with
# the signals a login gives it: a command put in the background here gets
# SIGINT and SIGQUIT ignored, which no shell can undo and the game keeps.
withsignals setsid sh -c 'exec sh -i </dev/tty1 >/dev/tty1 2>&1' &
exec </dev/ttyS0 >/dev/ttyS0 2>&1
stty -echo raw
echo "AGENT READY"
while read -r line; do
  case "$line" in
    screen) printf '<<S'; base64 -w 0 /dev/vcs1; printf 'S>>\n' ;;
    mode) printf '<<M'; kbd_mode -C /dev/tty1 2>&1 | tr '\n' ' '; printf 'M>>\n' ;;
    settings) printf '<<T'; stty -g -F /dev/tty1; printf 'T>>\n' ;;
    active) printf '<<A'; cat /sys/class/tty/tty0/active; printf 'A>>\n' ;;
    run*) sh -c "${line#run }" >/tmp/out 2>&1; printf '<<R%s ' "$?"; tr '\n' ' ' </tmp/out; printf 'R>>\n' ;;
    keytime) printf '<<K'; keytime | tr '\n' ' '; printf 'K>>\n' ;;
  esac
done
"""

# Inside the machine: runs a program with SIGINT and SIGQUIT at their
# defaults, as login starts a shell. Built static here.
WITH_SIGNALS_SOURCE = r"""
#include <signal.h>
#include <unistd.h>
int main(int argc, char **argv) {
    (void)argc;
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    execvp(argv[1], argv + 1);
    return 127;
}
"""

# Inside the machine: from a key's press, as the kernel stamps it, to the
# grid's change on tty1's screen (the first rows' cells, apart from the
# clock), in microseconds. Built static here.
KEYTIME_SOURCE = r"""
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>
static void grid(char *cells) {
    char screen[80 * 25];
    int fd = open("/dev/vcs1", O_RDONLY);
    int got = read(fd, screen, sizeof screen);
    close(fd);
    for (int row = 0; row < 3; ++row)
        memcpy(cells + row * 16, screen + (4 + row) * 80, got > 0 ? 16 : 0);
}
int main(void) {
    struct pollfd devices[16];
    int count = 0;
    for (int n = 0; n < 16; ++n) {
        char path[32];
        snprintf(path, sizeof path, "/dev/input/event%d", n);
        int fd = open(path, O_RDONLY);
        if (fd < 0) continue;
        int monotonic = CLOCK_MONOTONIC;
        ioctl(fd, EVIOCSCLOCKID, &monotonic);
        devices[count].fd = fd;
        devices[count++].events = POLLIN;
    }
    char before[48], now[48];
    grid(before);
    printf("armed\n");
    fflush(stdout);
    for (;;) {
        poll(devices, count, -1);
        for (int i = 0; i < count; ++i) {
            struct input_event event;
            if (!(devices[i].revents & POLLIN) || read(devices[i].fd, &event, sizeof event) <= 0)
                continue;
            if (event.type != EV_KEY || event.value != 1) continue;
            long long pressed = event.input_event_sec * 1000000LL + event.input_event_usec;
            for (int tries = 0; tries < 200000; ++tries) {
                grid(now);
                if (memcmp(now, before, sizeof now) != 0) {
                    struct timespec t;
                    clock_gettime(CLOCK_MONOTONIC, &t);
                    printf("%lld\n", t.tv_sec * 1000000LL + t.tv_nsec / 1000 - pressed);
                    return 0;
                }
                usleep(100);
            }
            printf("never\n");
            return 1;
        }
    }
}
"""

# QMP key names of the characters typed at the shell.
SHIFTED = {"_": "minus", "=": None, "$": "4", "(": "9", ")": "0", "|": "backslash", ">": "dot",
           "&": "7", "!": "1", "?": "slash", ":": "semicolon", '"': "apostrophe"}
PLAIN = {" ": "spc", "\n": "ret", "-": "minus", "=": "equal", ".": "dot", "/": "slash",
         ";": "semicolon", "'": "apostrophe", ",": "comma"}


def qcode_of(character):
    """The key, and whether Shift goes with it, that types `character`."""
    if character.isalpha():
        return character.lower(), character.isupper()
    if character.isdigit():
        return character, False
    if character in PLAIN:
        return PLAIN[character], False
    if SHIFTED.get(character):
        return SHIFTED[character], True
    raise ValueError("no key types %r" % character)


def kernel_release():
    kernels = sorted(glob.glob("/boot/vmlinuz-*"))
    if not kernels:
        raise RuntimeError("no kernel in /boot (Debian: linux-image-amd64)")
    return os.path.basename(kernels[-1])[len("vmlinuz-"):]


class Machine:
    def __init__(self, work, game, keys_tool, keytime, extra=()):
        self.work = work
        kernel = ["/boot/vmlinuz-" + kernel_release()]
        initramfs = os.path.join(work, "initramfs.cpio")
        write_initramfs(initramfs, game, keys_tool, keytime, extra)
        self.serial_path = os.path.join(work, "serial.sock")
        self.qmp_path = os.path.join(work, "qmp.sock")
        self.log = open(os.path.join(work, "qemu.log"), "w")
        self.process = subprocess.Popen(
            ["qemu-system-x86_64", "-accel", "tcg", "-m", "256", "-smp", "1", "-nodefaults",
             "-vga", "std", "-display", "none", "-no-reboot",
             "-kernel", kernel[-1], "-initrd", initramfs,
             "-append", "console=ttyS0 consoleblank=0 panic=1 quiet loglevel=0 atkbd.softrepeat=1",
             "-chardev", "socket,id=serial,path=%s,server=on,wait=off" % self.serial_path,
             "-serial", "chardev:serial",
             "-qmp", "unix:%s,server=on,wait=off" % self.qmp_path],
            stdout=self.log, stderr=self.log)
        self.serial = connect(self.serial_path)
        self.qmp = connect(self.qmp_path)
        self.qmp_buffer = b""
        self.serial_buffer = b""
        self.qmp_command({"execute": "qmp_capabilities"})
        started = time.monotonic()
        self.read_serial_until(b"AGENT READY", 120)
        self.boot_seconds = time.monotonic() - started

    # ---- the monitor: real key events ----

    def qmp_command(self, command):
        self.qmp.sendall(json.dumps(command).encode() + b"\n")
        while True:
            while b"\n" not in self.qmp_buffer:
                data = self.qmp.recv(65536)
                if not data:
                    raise RuntimeError("QEMU's monitor closed")
                self.qmp_buffer += data
            line, self.qmp_buffer = self.qmp_buffer.split(b"\n", 1)
            answer = json.loads(line)
            if "return" in answer or "error" in answer:
                return answer

    def key(self, qcode, down):
        self.qmp_command({"execute": "input-send-event", "arguments": {"events": [{
            "type": "key", "data": {"down": down, "key": {"type": "qcode", "data": qcode}}}]}})

    def hold(self, qcode, seconds):
        self.key(qcode, True)
        time.sleep(seconds)
        self.key(qcode, False)

    def tap(self, qcode, seconds=0.06):
        self.hold(qcode, seconds)

    def chord(self, modifier, qcode, seconds=0.1):
        self.key(modifier, True)
        time.sleep(0.05)
        self.hold(qcode, seconds)
        time.sleep(0.05)
        self.key(modifier, False)

    def type(self, text):
        for character in text:
            qcode, shifted = qcode_of(character)
            if shifted:
                self.key("shift", True)
            self.tap(qcode, 0.03)
            if shifted:
                self.key("shift", False)
            time.sleep(0.03)

    # ---- the agent on the serial line ----

    def read_serial_until(self, marker, timeout):
        deadline = time.monotonic() + timeout
        while marker not in self.serial_buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError("the machine did not answer (%r)" % marker)
            self.serial.settimeout(left)
            try:
                data = self.serial.recv(65536)
            except socket.timeout:
                continue
            if not data:
                raise RuntimeError("the serial line closed; it said: %r"
                                   % self.serial_buffer[-2000:])
            self.serial_buffer += data
        before, self.serial_buffer = self.serial_buffer.split(marker, 1)
        return before

    def ask(self, command, tag, timeout=10):
        self.serial.sendall(command.encode() + b"\n")
        self.read_serial_until(b"<<" + tag, timeout)
        return self.read_serial_until(tag + b">>", timeout).decode("latin-1")

    def screen(self):
        cells = base64.b64decode(self.ask("screen", b"S"))
        return [cells[i:i + COLUMNS].decode("latin-1").rstrip()
                for i in range(0, COLUMNS * LINES, COLUMNS)]

    def screen_text(self):
        return "\n".join(self.screen())

    def keyboard_mode(self):
        return self.ask("mode", b"M").strip()

    def settings(self):
        return self.ask("settings", b"T").strip()

    def active_console(self):
        return self.ask("active", b"A").strip()

    def run(self, command):
        answer = self.ask("run " + command, b"R")
        status, _, output = answer.partition(" ")
        return int(status), output.strip()

    def wait_for(self, predicate, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = predicate(self.screen())
            if value:
                return value
            time.sleep(0.05)
        return None

    def close(self):
        for stream in (self.serial, self.qmp):
            stream.close()
        self.process.kill()
        self.process.wait()
        self.log.close()


def connect(path, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        try:
            link = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            link.connect(path)
            return link
        except (FileNotFoundError, ConnectionRefusedError):
            link.close()
            if time.monotonic() > deadline:
                raise RuntimeError("QEMU did not open %s" % path)
            time.sleep(0.1)


# ---------------------------------------------------------------------------
# The initramfs: a newc cpio archive, written here.

def libraries_of(program):
    """The shared libraries `program` loads, as (path in the archive, file)."""
    found_libraries = []
    for line in subprocess.run(["ldd", program], capture_output=True,
                               text=True).stdout.splitlines():
        found = re.search(r"(/\S+)", line.split("=>")[-1])
        if found and os.path.exists(found.group(1)):
            library = found.group(1)
            found_libraries.append((library.lstrip("/"), os.path.realpath(library)))
    return found_libraries


def write_initramfs(path, game, keys_tool, keytime, extra=()):
    """`extra`: more (path in the archive, file or bytes) to put in it."""
    entries = [("bin", None, 0o755), ("dev", None, 0o755), ("proc", None, 0o755),
               ("sys", None, 0o755), ("lib", None, 0o755), ("lib64", None, 0o755),
               ("lib/x86_64-linux-gnu", None, 0o755), ("km", None, 0o755),
               ("etc", None, 0o755)]
    with_signals = os.path.join(os.path.dirname(path), "withsignals")
    with open(with_signals + ".c", "w") as source_file:
        source_file.write(WITH_SIGNALS_SOURCE)
    subprocess.run(["gcc", "-O2", "-static", "-o", with_signals, with_signals + ".c"], check=True)
    files = [("bin/busybox", shutil.which("busybox")), ("bin/withsignals", with_signals),
             ("bin/quorvel", game),
             ("bin/quorvel-keys", keys_tool), ("bin/kbd_mode", shutil.which("kbd_mode"))]
    if keytime:
        files.append(("bin/keytime", keytime))
    files += list(extra)
    # Key events as the kernel stamps them, for keytime: evdev is a module.
    evdev = glob.glob("/lib/modules/%s/kernel/drivers/input/evdev.ko" % kernel_release())
    if evdev:
        files.append(("lib/evdev.ko", evdev[0]))
    # kbd_mode needs the C library; the game and quorvel-keys theirs, where
    # they are not built static.
    libraries = {}
    for program in (shutil.which("kbd_mode"), game, keys_tool):
        libraries.update(libraries_of(program))
    files += sorted(libraries.items())
    with open(path, "wb") as archive:
        number = 1
        for name, _, mode in entries:
            archive.write(cpio_entry(number, name, stat.S_IFDIR | mode, b""))
            number += 1
        for name, source in files + [("init", None)]:
            if source is None:
                data = INIT.encode()
            elif isinstance(source, bytes):
                data = source
            else:
                data = open(source, "rb").read()
            archive.write(cpio_entry(number, name, stat.S_IFREG | 0o755, data))
            number += 1
        # The shell /init runs in, before busybox has made its other links.
        archive.write(cpio_entry(number, "bin/sh", stat.S_IFLNK | 0o777, b"busybox"))
        number += 1
        archive.write(cpio_entry(number, "TRAILER!!!", 0, b""))


def cpio_entry(inode, name, mode, data):
    encoded = name.encode() + b"\0"
    header = b"070701" + b"".join(b"%08X" % value for value in [
        inode, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(encoded), 0])
    entry = header + encoded
    entry += b"\0" * (-len(entry) % 4)
    entry += data
    return entry + b"\0" * (-len(entry) % 4)


def build_static(source, work):
    """The game and quorvel-keys, linked static for the initramfs."""
    build = os.path.join(work, "build-static")
    subprocess.run(["cmake", "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                    "-DQUORVEL_TESTS=OFF", "-DQUORVEL_BENCH=OFF", "-DQUORVEL_X11=OFF",
                    "-DQUORVEL_HARDEN=OFF", "-DCMAKE_EXE_LINKER_FLAGS=-static"],
                   check=True, capture_output=True)
    subprocess.run(["cmake", "--build", build, "-j", "2", "--target", "quorvel", "quorvel-keys"],
                   check=True, capture_output=True)
    keytime = os.path.join(work, "keytime")
    with open(keytime + ".c", "w") as source_file:
        source_file.write(KEYTIME_SOURCE)
    subprocess.run(["gcc", "-O2", "-static", "-o", keytime, keytime + ".c"], check=True)
    return os.path.join(build, "quorvel"), os.path.join(build, "quorvel-keys"), keytime


# ---------------------------------------------------------------------------
# What is played.

# The game's process, by its name as killall matches it. (busybox's pidof and
# killall also match the program file, which the guardian shares: they would
# kill it with the game.)
GAME_PIDS = ("$(for p in /proc/[0-9]*; do [ \"$(cat $p/comm 2>/dev/null)\" = quorvel ] "
             "&& echo ${p#/proc/}; done)")


def settled(machine, read, looks=3):
    """What `read` finds on the screen once it is not being painted: the same
    answer twice in a row (a look in the middle of a repaint finds none)."""
    last = read(machine.screen())
    for _ in range(looks * 4):
        time.sleep(0.05)
        now = read(machine.screen())
        if now is not None and now == last:
            return now
        last = now
    return last


def after_prompt(machine, text):
    """Types a command at tty1's shell and waits for its prompt to return."""
    machine.type(text + "\n")
    time.sleep(0.5)


def output_shown(machine, word, timeout=5):
    return bool(machine.wait_for(lambda lines: any(line.strip() == word for line in lines),
                                 timeout))


def play_keys_tool(machine, seen, notes):
    after_prompt(machine, "clear; quorvel-keys")
    source = machine.wait_for(lambda lines: next(
        (line.split("Key source: ")[1] for line in lines if "Key source: " in line), None))
    seen["source"] = source or "no answer"

    def down(lines):
        return [line.split("DOWN  ")[1] for line in lines if "DOWN  " in line]

    machine.key("shift", True)
    left = machine.wait_for(lambda lines: down(lines) == ["Left Shift"], 3)
    machine.key("shift", False)
    machine.key("shift_r", True)
    right = machine.wait_for(lambda lines: down(lines) == ["Right Shift (not a game key)"], 3)
    machine.key("shift_r", False)
    seen["quorvel-keys tells the Shift keys apart"] = bool(left and right)
    machine.hold("esc", 1.6)
    seen["quorvel-keys leaves on Escape held"] = bool(
        machine.wait_for(lambda lines: any("goodbye" in line for line in lines), 3))


def play_game(machine, seen, notes):
    found_mode, found_settings = machine.keyboard_mode(), machine.settings()
    after_prompt(machine, "clear; quorvel; echo status $?")
    if not machine.wait_for(lambda lines: level(lines) == 0, 10):
        notes.append("no level screen")
        return
    seen["mode in play"] = machine.keyboard_mode()
    machine.hold("right", 1.5)
    time.sleep(0.3)
    seen["held arrow steps once"] = settled(machine, level) == 1
    for _ in range(2):
        machine.tap("right")
        time.sleep(0.1)
    time.sleep(0.4)
    after_taps = settled(machine, level)
    seen["two quick taps step twice"] = after_taps == 3
    if after_taps != 3:
        notes.append("level %s after two quick taps" % after_taps)
        for _ in range(3 - (after_taps or 0)):
            machine.tap("right")
            time.sleep(0.5)
    machine.tap("spc")
    start = machine.wait_for(grid, 5)
    if not start:
        notes.append("no game screen")
        return
    # Very hard: presses at (0, 2), (1, 0) and (2, 2).
    solution = [(0, 2), (1, 0), (2, 2)]

    def press_at(cell):
        cursor = cursor_of(settled(machine, grid)) or (0, 0)
        for key in ["down"] * ((cell[0] - cursor[0]) % 3) + ["right"] * ((cell[1] - cursor[1]) % 3):
            machine.tap(key)
            time.sleep(0.15)
        machine.tap("spc")
        time.sleep(0.4)

    press_at(solution[0])
    toggled = settled(machine, grid)
    seen["moves and a toggle"] = cursor_of(toggled) == solution[0] and not same_switches(toggled,
                                                                                           start)
    machine.key("shift", True)
    time.sleep(0.6)
    model = settled(machine, grid)
    machine.key("shift", False)
    time.sleep(0.4)
    seen["Left Shift shows the model"] = (not same_switches(model, toggled)
                                          and same_switches(settled(machine, grid), toggled))
    machine.key("shift_r", True)
    time.sleep(0.6)
    during = settled(machine, grid)
    machine.key("shift_r", False)
    seen["Right Shift does nothing"] = same_switches(during, toggled)
    machine.chord("alt", "f2")
    time.sleep(0.5)
    away = machine.active_console()
    machine.chord("alt", "f1")
    time.sleep(0.5)
    back = machine.active_console()
    machine.tap("down")
    time.sleep(0.4)
    moved = cursor_of(settled(machine, grid))
    seen["Alt+F2 then Alt+F1 leaves and comes back"] = (
        away == "tty2" and back == "tty1" and moved == ((solution[0][0] + 1) % 3, solution[0][1]))
    machine.tap("tab")
    time.sleep(0.4)
    seen["Tab"] = same_switches(settled(machine, grid), start)
    for cell in solution:
        press_at(cell)
    seen["win"] = bool(machine.wait_for(
        won, 3))
    time.sleep(0.8)
    seen["prompt waits for Enter"] = not any("status" in line for line in machine.screen()
                                             if line.startswith("status"))
    machine.tap("ret")
    status = machine.wait_for(lambda lines: next(
        (line.split()[1] for line in lines if line.startswith("status ")), None), 5)
    seen["exit status"] = status or "none"
    time.sleep(0.3)
    seen["left as found"] = left_as_found(machine, found_mode, found_settings)


def left_as_found(machine, found_mode, found_settings):
    changed = [what for what, now, then in [
        ("keyboard mode", machine.keyboard_mode(), found_mode),
        ("settings", machine.settings(), found_settings)] if now != then]
    return "yes: keyboard mode, settings" if not changed else "no: " + ", ".join(changed)


def shell_still_types(machine, word):
    """`echo WORD`, typed at tty1's shell: WORD shows on its own line only if
    the keyboard reaches the shell as letters again."""
    machine.type("echo %s\n" % word)
    return output_shown(machine, word)


def play_way_out(machine, how, seen):
    """The game in play, then ended from outside: the console as found, and
    the shell typing again."""
    found_mode, found_settings = machine.keyboard_mode(), machine.settings()
    after_prompt(machine, "clear; quorvel")
    if not machine.wait_for(lambda lines: level(lines) == 0, 10):
        seen[how] = "no level screen"
        return
    machine.tap("spc")
    machine.wait_for(grid, 5)
    in_play = machine.keyboard_mode()
    if how == "stopped from outside":
        machine.run("kill -STOP %s" % GAME_PIDS)
        time.sleep(0.6)
        given_back = machine.keyboard_mode() == found_mode
        # The shell has the console, its keyboard back: fg continues the game.
        machine.type("fg\n")
        time.sleep(1.0)
        machine.tap("right")
        time.sleep(0.4)
        plays = cursor_of(settled(machine, grid)) == (0, 1)
        machine.hold("esc", 0.1)
        machine.wait_for(at_prompt, 3)
        machine.tap("ret")
        time.sleep(0.5)
        seen[how] = ("keyboard given back while stopped, play goes on after"
                     if given_back and plays and in_play != found_mode else
                     "given back %s, plays on %s" % (given_back, plays))
        return
    signal_name = "9" if how == "kill -9" else "SEGV"
    machine.run("kill -%s %s" % (signal_name, GAME_PIDS))
    time.sleep(0.8)
    found = left_as_found(machine, found_mode, found_settings)
    typed = shell_still_types(machine, "ok" + signal_name.lower())
    seen[how] = found[5:] + " as found; echo at the prompt prints" if (
        found.startswith("yes") and typed) else found + ("" if typed else "; the shell types no more")


def play_without_keycodes(machine, seen):
    found_mode = machine.keyboard_mode()
    after_prompt(machine, "clear; QUORVEL_NO_RAW_KEYBOARD=1 quorvel-keys")
    source = machine.wait_for(lambda lines: next(
        (line.split("Key source: ")[1] for line in lines if "Key source: " in line), None))
    mode = machine.keyboard_mode()
    machine.hold("esc", 1.8)
    machine.wait_for(lambda lines: any("goodbye" in line for line in lines), 3)
    # A short game on inferred holds: a move, Escape, Enter.
    after_prompt(machine, "clear; QUORVEL_NO_RAW_KEYBOARD=1 quorvel; echo status $?")
    machine.wait_for(lambda lines: level(lines) == 0, 10)
    machine.tap("spc")
    machine.wait_for(grid, 5)
    time.sleep(0.8)
    machine.tap("right")
    time.sleep(0.8)
    moved = cursor_of(settled(machine, grid)) == (0, 1)
    machine.tap("esc")
    machine.wait_for(at_prompt, 3)
    machine.tap("ret")
    status = machine.wait_for(lambda lines: next(
        (line.split()[1] for line in lines if line.startswith("status ")), None), 5)
    # kbd_mode's own sentence: "The keyboard is in Unicode (UTF-8) mode".
    kept = ("keyboard kept in its mode" if mode == found_mode
            else "keyboard changed: %s" % mode)
    seen["QUORVEL_NO_RAW_KEYBOARD=1"] = "%s, %s; a move %s, exit status %s" % (
        source, kept, "made" if moved else "lost", status)


def time_key_to_screen(machine, notes, samples=15):
    """From a key's press, as the machine's kernel stamps it, to the grid's
    change on the console, measured inside the machine: median and worst."""
    after_prompt(machine, "clear; quorvel")
    machine.wait_for(lambda lines: level(lines) == 0, 10)
    machine.tap("spc")
    if not machine.wait_for(grid, 5):
        notes.append("no game screen to time keys on: %r" % machine.screen_text()[:300])
        return {}
    times = []
    for _ in range(samples):
        time.sleep(0.2)
        machine.serial.sendall(b"keytime\n")
        machine.read_serial_until(b"<<K", 10)
        machine.read_serial_until(b"armed", 10)
        machine.tap("right")
        answer = machine.read_serial_until(b"K>>", 10).decode().split()
        if answer and answer[0].isdigit():
            times.append(int(answer[0]) / 1000)
    machine.hold("esc", 0.1)
    machine.wait_for(at_prompt, 3)
    machine.tap("ret")
    if not times:
        notes.append("no key timed")
        return {}
    return {"median ms": round(statistics.median(times), 2), "worst ms": round(max(times), 2),
            "samples": len(times)}


def run(source, keep=None):
    missing = [p for p in PACKAGES if subprocess.run(
        ["dpkg-query", "-W", "-f", "${Status}", p], capture_output=True, text=True
    ).stdout != "install ok installed"]
    if missing:
        subprocess.run(["apt-get", "install", "-y", "-q", "--no-install-recommends"] + missing,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"), check=True)
    if keep:
        os.makedirs(keep, exist_ok=True)
    work = tempfile.mkdtemp(prefix="console-", dir=keep)
    game, keys_tool, keytime = build_static(os.path.abspath(source), work)
    machine = Machine(work, game, keys_tool, keytime)
    seen, notes = {}, []
    try:
        time.sleep(1.0)
        play_keys_tool(machine, seen, notes)
        play_game(machine, seen, notes)
        for how in ("kill -9", "a crash", "stopped from outside"):
            play_way_out(machine, how, seen)
        play_without_keycodes(machine, seen)
        seen["key to screen"] = time_key_to_screen(machine, notes)
    finally:
        boot = machine.boot_seconds
        machine.close()
    return {"name": "Linux console (QEMU %s, kernel %s)" % (qemu_version(), kernel_release()),
            "seen": seen, "notes": notes, "boot seconds": round(boot, 1)}


# ---------------------------------------------------------------------------
# The check the test command runs (--check): the console's set-up and
# give-back with the keyboard found in either mode, and the keys that ask
# for a signal under other keymaps. Exit status 0 when all holds, 1 when not,
# 77 when this machine cannot run it.

SKIPPED = 77
# A keymap: its file under /usr/share/keymaps/i386 (Debian: console-data),
# the keys (QMP names, which are US key positions) it gives ^C and ^Z, and
# keys where a US keyboard has C or Z that ask for nothing under it.
KEYMAPS = [
    ("de-latin1", "qwertz/de-latin1.kmap.gz", "c", "y", ["z"]),
    ("fr-latin1", "azerty/fr-latin1.kmap.gz", "c", "w", ["z"]),
    ("dvorak", "dvorak/dvorak.kmap.gz", "i", "slash", ["c", "z"]),
]
KEYMAP_FOLDER = "/usr/share/keymaps/i386"
# The US map with Escape and Caps Lock swapped, as many players have them.
SWAPPED_ESCAPE = ("caps-escape", "qwerty/us.kmap.gz",
                  "keycode 58 = Escape\nkeycode 1 = Caps_Lock\n")
# g [MAP]: the game under MAP's keys, if given, then its exit status. A
# function of tty1's shell, so that the game is a job of its own there.
SHELL_COMMANDS = b"""g() {
  clear
  [ -n "$1" ] && loadkmap </km/$1.bmap
  # A game ended by SIGINT would end this function too, as an interrupt of
  # the shell's own, before its status is shown: the shell takes it in a
  # trap (which leaves the game SIGINT's default) and goes on.
  trap : INT
  quorvel
  echo status $?
  trap - INT
}
"""
# A keyboard mode as kbd_mode sets it, and as the game must give it back.
MODES = [("K_UNICODE", "-u"), ("K_XLATE", "-a")]


def unavailable():
    """Why this machine cannot run the check, or None."""
    needs = [("qemu-system-x86_64", "qemu-system-x86"), ("busybox", "busybox-static"),
             ("kbd_mode", "kbd"), ("loadkeys", "kbd")]
    missing = sorted({package for program, package in needs if not shutil.which(program)})
    try:
        kernel = "/boot/vmlinuz-" + kernel_release()
    except RuntimeError:
        missing.append("linux-image-amd64")
    else:
        if not os.access(kernel, os.R_OK):
            return "cannot read %s (Debian makes it readable by root alone)" % kernel
    if not all(os.path.exists(os.path.join(KEYMAP_FOLDER, path)) for _, path, _, _, _ in KEYMAPS):
        missing.append("console-data")
    elif not os.path.exists(os.path.join(KEYMAP_FOLDER, SWAPPED_ESCAPE[1])):
        missing.append("console-data")
    return "needs the Debian packages " + ", ".join(missing) if missing else None


def binary_keymaps():
    """Each keymap as busybox's loadkmap reads it, made by kbd's loadkeys."""
    maps = []
    for name, path, _, _, _ in KEYMAPS:
        made = subprocess.run(["loadkeys", "-b", os.path.join(KEYMAP_FOLDER, path)],
                              capture_output=True, check=True)
        maps.append(("km/%s.bmap" % name, made.stdout))
    name, path, changes = SWAPPED_ESCAPE
    with tempfile.NamedTemporaryFile("w", suffix=".kmap") as changed:
        changed.write(changes)
        changed.flush()
        made = subprocess.run(["loadkeys", "-b", os.path.join(KEYMAP_FOLDER, path), changed.name],
                              capture_output=True, check=True)
    maps.append(("km/%s.bmap" % name, made.stdout))
    return maps


class Check:
    def __init__(self, machine):
        self.machine = machine
        self.failures = []
        self.found_at_start = machine.keyboard_mode()

    def that(self, what, holds, detail=""):
        print("%s: %s%s" % ("ok" if holds else "FAILED", what,
                            "" if holds or not detail else "\n    " + detail), flush=True)
        if not holds:
            self.failures.append(what)
            print("    the console showed:\n      " +
                  "\n      ".join(line for line in self.machine.screen() if line), flush=True)
        return holds

    def game_state(self):
        """The game's process state (R, S, T...), None when there is none."""
        _, output = self.machine.run(
            "for p in %s; do cut -d' ' -f3 /proc/$p/stat; done" % GAME_PIDS)
        return output.split()[0] if output.split() else None

    def exit_status(self, timeout=5):
        return self.machine.wait_for(lambda lines: next(
            (line.split()[1] for line in lines if line.startswith("status ")), None), timeout)

    def keyboard_mode_becomes(self, mode, timeout=3):
        """The keyboard's mode once it is `mode`, or as it stays."""
        deadline = time.monotonic() + timeout
        now = self.machine.keyboard_mode()
        while now != mode and time.monotonic() < deadline:
            time.sleep(0.05)
            now = self.machine.keyboard_mode()
        return now

    def into_play(self, keymap=""):
        """The game started at tty1's shell and played into: True on the grid."""
        machine = self.machine
        if self.game_state() is not None:
            # A game an earlier check left running: ended, and its keymap.
            machine.run("for p in %s; do kill -9 -$(cut -d' ' -f5 /proc/$p/stat); done"
                        % GAME_PIDS)
            machine.run("loadkmap </km/us.bmap")
            self.keyboard_mode_becomes(self.found_at_start)
        machine.type(("g %s" % keymap).strip() + "\n")
        if not machine.wait_for(lambda lines: level(lines) == 0, 15):
            return self.that("the level screen shows", False)
        machine.tap("spc")
        return bool(machine.wait_for(grid, 5)) or self.that("the game screen shows", False)

    def console_switch(self):
        """Right held while the player leaves for tty2, released there: back on
        tty1 the game takes every key for up, and Right moves again."""
        machine = self.machine

        def cursor_at(cell):
            return machine.wait_for(lambda lines: cursor_of(grid(lines)) == cell, 3)

        machine.key("right", True)
        held = cursor_at((0, 1))
        machine.chord("alt", "f2")
        away = machine.active_console()
        machine.key("right", False)
        machine.chord("alt", "f1")
        deadline = time.monotonic() + 3
        while machine.active_console() != "tty1" and time.monotonic() < deadline:
            time.sleep(0.05)
        machine.tap("right")
        moved = cursor_at((0, 2))
        self.that("Right released on another console is up back on the game's",
                  bool(held) and away == "tty2" and bool(moved),
                  "moved while held: %s; away on %s; moved after: %s" % (
                      bool(held), away, bool(moved)))
        # Nor is Alt, pressed here and released there: F3 alone switches nothing.
        machine.tap("f3")
        machine.tap("down")
        cursor_at((1, 2))
        stayed = machine.active_console()
        if stayed != "tty1":
            machine.chord("alt", "f1")
        self.that("Alt released on another console is up back on the game's", stayed == "tty1",
                  "F3 alone switched to %s" % stayed)

    def stopped_from_outside(self, mode, found):
        """Stopped from outside, the keyboard is given back by the guardian;
        continued by fg, the game takes it again and plays on; killed then,
        the guardian gives it back once more."""
        machine = self.machine
        machine.run("kill -STOP %s" % GAME_PIDS)
        while_stopped = self.keyboard_mode_becomes(found)
        machine.type("fg\n")
        deadline = time.monotonic() + 5
        while machine.keyboard_mode() == found and time.monotonic() < deadline:
            time.sleep(0.05)
        machine.tap("down")
        plays = machine.wait_for(lambda lines: cursor_of(grid(lines)) == (1, 0), 3)
        machine.run("kill -9 %s" % GAME_PIDS)
        deadline = time.monotonic() + 5
        while self.game_state() is not None and time.monotonic() < deadline:
            time.sleep(0.05)
        after = self.keyboard_mode_becomes(found)
        self.that("%s: stopped from outside, continued, then killed: given back each time" % mode,
                  while_stopped == found and bool(plays) and after == found,
                  "keyboard while stopped %r; a move after fg %s; keyboard after kill -9 %r; "
                  "found %r" % (while_stopped, "made" if plays else "lost", after, found))

    def modes(self):
        machine = self.machine
        found_modes = []
        for mode, flag in MODES:
            machine.run("kbd_mode %s -C /dev/tty1" % flag)
            found = machine.keyboard_mode()
            found_modes.append(found)
            if not self.into_play():
                continue
            self.that("%s: keycodes in play" % mode, machine.keyboard_mode() != found)
            _, held = machine.run("for p in %s; do ls -l /proc/$p/fd/; done" % GAME_PIDS)
            self.that("%s: the game holds no file of its set-up open" % mode,
                      "/dev/tty" in held and "/proc/" not in held, held)
            if mode == "K_UNICODE":
                self.console_switch()
            machine.tap("esc")
            machine.wait_for(at_prompt, 3)
            machine.tap("ret")
            status = self.exit_status()
            now = machine.keyboard_mode()
            self.that("%s: given back after Escape and Enter" % mode,
                      status == "0" and now == found,
                      "exit status %s, keyboard %r, found %r" % (status, now, found))
            if not self.into_play():
                continue
            machine.run("kill -9 %s" % GAME_PIDS)
            status = self.exit_status()
            now = self.keyboard_mode_becomes(found)
            self.that("%s: given back by the guardian after kill -9" % mode,
                      status == "137" and now == found,
                      "exit status %s, keyboard %r, found %r" % (status, now, found))
            self.that("%s: the shell types after it" % mode,
                      shell_still_types(machine, "ok" + flag[1:]))
            if self.into_play():
                self.stopped_from_outside(mode, found)
        self.that("the two modes are told apart", found_modes[0] != found_modes[1],
                  repr(found_modes))
        machine.run("kbd_mode -u -C /dev/tty1")

    def keymaps(self):
        machine = self.machine
        machine.run("dumpkmap >/km/us.bmap")
        found = machine.keyboard_mode()
        for name, _, interrupt_key, suspend_key, idle_keys in KEYMAPS:
            if self.into_play(name):
                for key in idle_keys:
                    machine.chord("ctrl", key)
                # A key after them acts only in a game they left running.
                machine.tap("right")
                moved = machine.wait_for(lambda lines: cursor_of(grid(lines)) == (0, 1), 3)
                state = self.game_state()
                self.that("%s: Ctrl with %s asks for nothing" % (name, " or ".join(idle_keys)),
                          moved and state not in (None, "T", "t"),
                          "the game's state: %s; a move after it %s" % (
                              state, "made" if moved else "lost"))
                running_before = state not in (None, "T", "t")
                machine.chord("ctrl", suspend_key)
                deadline = time.monotonic() + 5
                while self.game_state() not in ("T", "t") and time.monotonic() < deadline:
                    time.sleep(0.1)
                state = self.game_state()
                now = machine.keyboard_mode()
                self.that("%s: Ctrl+Z (the key %s) suspends, the keyboard given back" % (
                    name, suspend_key), running_before and state in ("T", "t") and now == found,
                    "the game's state: %s; keyboard %r, found %r" % (state, now, found))
            # Typed under the US keys from here on; the stopped job ends.
            machine.run("loadkmap </km/us.bmap")
            machine.run("for p in %s; do kill -9 -$(cut -d' ' -f5 /proc/$p/stat); done" % GAME_PIDS)
            time.sleep(0.3)
            if self.into_play(name):
                machine.chord("ctrl", interrupt_key)
                status = self.exit_status()
                now = machine.keyboard_mode()
                self.that("%s: Ctrl+C (the key %s) ends the game by SIGINT" % (
                    name, interrupt_key), status == str(128 + 2) and now == found,
                    "exit status %s; keyboard %r, found %r" % (status, now, found))
            machine.run("loadkmap </km/us.bmap")


    def moved_escape(self):
        """Escape is the key the map makes Escape: here Caps Lock."""
        machine = self.machine
        name = SWAPPED_ESCAPE[0]
        if self.into_play(name):
            machine.tap("esc")  # Caps Lock now
            machine.tap("right")
            moved = machine.wait_for(lambda lines: cursor_of(grid(lines)) == (0, 1), 3)
            self.that("%s: the key labelled Escape ends nothing" % name, bool(moved))
            machine.tap("caps_lock")
            ended = machine.wait_for(at_prompt, 3)
            machine.tap("ret")
            status = self.exit_status()
            self.that("%s: Caps Lock is Escape" % name, bool(moved and ended) and status == "0",
                      "exit status %s%s" % (status, "" if moved else ", the game over before"))
        machine.run("loadkmap </km/us.bmap")


def check(game, keys_tool, keep=None):
    reason = unavailable()
    if reason:
        print("skipped: the Linux console check %s" % reason)
        return SKIPPED
    if keep:
        os.makedirs(keep, exist_ok=True)
    work = tempfile.mkdtemp(prefix="console-check-", dir=keep)
    extra = [("etc/shell-commands", SHELL_COMMANDS)] + binary_keymaps()
    started = time.monotonic()
    machine = Machine(work, game, keys_tool, None, extra)
    print("booted in %.1f s" % machine.boot_seconds, flush=True)
    checking = Check(machine)
    try:
        time.sleep(1.0)
        checking.modes()
        checking.keymaps()
        checking.moved_escape()
    finally:
        machine.close()
        if not keep:
            shutil.rmtree(work, ignore_errors=True)
    print("%d checks failed in %.0f s" % (len(checking.failures), time.monotonic() - started))
    return 1 if checking.failures else 0


def qemu_version():
    found = subprocess.run(["qemu-system-x86_64", "--version"], capture_output=True,
                           text=True).stdout
    match = re.search(r"version (\d+\.\d+\.\d+)", found)
    return match.group(1) if match else "?"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source", default=os.path.join(os.path.dirname(__file__), ".."))
    parser.add_argument("--json")
    parser.add_argument("--keep")
    parser.add_argument("--check", action="store_true",
                        help="check the console's keyboard modes and keymaps, with --game and "
                        "--keys-tool as built; exit status 77 where it cannot run")
    parser.add_argument("--game")
    parser.add_argument("--keys-tool")
    args = parser.parse_args()
    if args.check:
        sys.exit(check(args.game, args.keys_tool, args.keep))
    result = run(args.source, args.keep)
    print(json.dumps(result, indent=1))
    if args.json:
        with open(args.json, "w") as out:
            json.dump(result, out, indent=1)


if __name__ == "__main__":
    main()
