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

Needs, from Debian: qemu-system-x86 and kbd, installed; and Debian's kernel
and static busybox, which are not installed but unpacked into a build tree
from their packages (MachineParts). Run by tools/survey_terminals.py --only
linux-console, or alone:

Usage: python3 tools/linux_console_rig.py [--source .] [--json FILE] [--keep DIR]
                                          [--parts DIR]

The test command's check of the console (tests/console/) boots the same
machine.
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

# Installed when missing; the kernel and busybox are not (MachineParts).
PACKAGES = ["qemu-system-x86", "kbd"]
# The cache of the kernel and busybox, in a build tree.
PARTS_FOLDER = "linux-console"
COLUMNS, LINES = 80, 25
# Emulated without KVM, the machine boots in seconds and its agent answers
# in milliseconds; on a machine loaded many times over both stretch far. A
# wait ends as soon as its answer comes: only a fault misses these.
BOOT_DEADLINE_S = 300
ANSWER_DEADLINE_S = 90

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


class Unavailable(Exception):
    """Why this machine cannot run the virtual machine, in one sentence."""


class MachineParts:
    """What the virtual machine boots from and is not installed on this
    machine: a kernel (with evdev, for keytime) and a static busybox, taken
    from Debian's packages into a cache in the build tree. Installing them
    would not do: a kernel package runs the boot loader's update, and
    busybox-static takes the place of a player's busybox."""

    def __init__(self, kernel, evdev, busybox, origins):
        self.kernel, self.evdev, self.busybox, self.origins = kernel, evdev, busybox, origins

    def release(self):
        """The kernel's release, as its modules' folder names it."""
        found = re.search(r"/lib/modules/([^/]+)/", self.evdev or "")
        return found.group(1) if found else os.path.basename(self.kernel)


KERNEL_PACKAGE = "linux-image-amd64"  # Debian's current kernel, by its dependency
BUSYBOX_PACKAGE = "busybox-static"


def run_quietly(arguments, **options):
    return subprocess.run(arguments, capture_output=True, text=True, **options)


def download(package, into):
    """`package` from the machine's own apt sources, as apt-get download
    fetches it (no root needed): its .deb, its version."""
    apt_options = []
    if os.geteuid() == 0:
        # Root fetches into a folder apt's own user may not write.
        apt_options = ["-o", "APT::Sandbox::User=root"]
    fetched = run_quietly(["apt-get", "download", "-q"] + apt_options + [package], cwd=into)
    debs = glob.glob(os.path.join(into, glob.escape(package) + "_*.deb"))
    if fetched.returncode != 0 or not debs:
        raise Unavailable("apt-get download %s failed (%s)" % (
            package, (fetched.stderr.strip().splitlines() or ["no package file"])[-1]))
    version = run_quietly(["dpkg-deb", "-f", debs[0], "Version"]).stdout.strip()
    return debs[0], version


def unpack(deb, into, members):
    """The files of `deb` that match `members` (tar's wildcards), and no
    other: the kernel's package holds some 400 MB of modules besides."""
    contents = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE)
    unpacked = run_quietly(["tar", "-x", "-C", into, "--wildcards"] + members,
                           stdin=contents.stdout)
    contents.stdout.close()
    if contents.wait() != 0 or unpacked.returncode != 0:
        raise Unavailable("cannot unpack %s: %s" % (deb, unpacked.stderr.strip()))


def kernel_dependency():
    """The versioned kernel package linux-image-amd64 names."""
    depends = run_quietly(["apt-cache", "depends", KERNEL_PACKAGE]).stdout
    found = re.findall(r"Depends: (linux-image-\S+)", depends)
    if not found:
        raise Unavailable("apt knows no %s: run apt-get update" % KERNEL_PACKAGE)
    return found[0]


def fetch_parts(folder):
    """Debian's kernel and static busybox, downloaded and unpacked into
    `folder`; the origins file says what they came from."""
    os.makedirs(folder, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=folder) as downloads:
        kernel_package = kernel_dependency()
        kernel_deb, kernel_version = download(kernel_package, downloads)
        unpack(kernel_deb, folder,
               ["./boot/vmlinuz-*", "./lib/modules/*/kernel/drivers/input/evdev.ko*"])
        busybox_deb, busybox_version = download(BUSYBOX_PACKAGE, downloads)
        unpack(busybox_deb, folder, ["./bin/busybox"])
    origins = ["kernel: %s %s, from Debian's archive (apt-get download)" % (
                   kernel_package, kernel_version),
               "busybox: %s %s, from Debian's archive (apt-get download)" % (
                   BUSYBOX_PACKAGE, busybox_version)]
    with open(os.path.join(folder, "origins"), "w") as written:
        written.write("\n".join(origins) + "\n")


def cached_parts(folder):
    kernels = sorted(glob.glob(os.path.join(folder, "boot", "vmlinuz-*")))
    busybox = os.path.join(folder, "bin", "busybox")
    origins = os.path.join(folder, "origins")
    if not (kernels and os.path.exists(busybox) and os.path.exists(origins)):
        return None
    evdev = sorted(glob.glob(os.path.join(folder, "lib", "modules", "*", "kernel", "drivers",
                                          "input", "evdev.ko*")))
    with open(origins) as told:
        lines = ["%s; unpacked in %s" % (line, folder) for line in told.read().splitlines()]
    return MachineParts(kernels[-1], evdev[-1] if evdev else None, busybox, lines)


def running_kernels_parts():
    """The running kernel's image, where it is readable, and a static busybox
    this machine has: for a machine that cannot download."""
    release = os.uname().release
    kernel = "/boot/vmlinuz-" + release
    busybox = shutil.which("busybox")
    if not os.access(kernel, os.R_OK):
        return None
    if not busybox or "statically linked" not in run_quietly(["file", "-L", busybox]).stdout:
        return None
    evdev = glob.glob("/lib/modules/%s/kernel/drivers/input/evdev.ko*" % release)
    return MachineParts(kernel, evdev[0] if evdev else None, busybox,
                        ["kernel: the running kernel's image, %s" % kernel,
                         "busybox: this machine's own, %s" % busybox])


def machine_parts(folder):
    """The kernel and busybox the virtual machine boots: cached in `folder`,
    else downloaded into it, else the running kernel's where readable.
    Raises Unavailable when none of these can be had."""
    parts = cached_parts(folder)
    if parts:
        return parts
    try:
        fetch_parts(folder)
    except Unavailable as failed:
        parts = running_kernels_parts()
        if not parts:
            raise
        parts.origins.append("(no download: %s)" % failed)
        return parts
    return cached_parts(folder)


class Machine:
    def __init__(self, work, parts, game, keys_tool, keytime, extra=()):
        self.work = work
        initramfs = os.path.join(work, "initramfs.cpio")
        write_initramfs(initramfs, parts, game, keys_tool, keytime, extra)
        self.serial_path = os.path.join(work, "serial.sock")
        self.qmp_path = os.path.join(work, "qmp.sock")
        self.log = open(os.path.join(work, "qemu.log"), "w")
        self.process = subprocess.Popen(
            ["qemu-system-x86_64", "-accel", "tcg", "-m", "256", "-smp", "1", "-nodefaults",
             "-vga", "std", "-display", "none", "-no-reboot",
             "-kernel", parts.kernel, "-initrd", initramfs,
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
        self.read_serial_until(b"AGENT READY", BOOT_DEADLINE_S)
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
        """Types `text` at tty1's shell. Each key's press and release go in one
        message, so that a test held up between them cannot make the key
        repeat; and Enter goes once the line shows whole, so that the shell
        runs what was typed."""
        for line in text.split("\n")[:-1]:
            self.type_keys(line)
            shown = self.wait_for(lambda lines: [row for row in lines if row][-1:] and
                                  [row for row in lines if row][-1].endswith(line),
                                  ANSWER_DEADLINE_S)
            if not shown:
                raise RuntimeError("the shell did not show %r as typed" % line)
            self.type_keys("\n")
        self.type_keys(text.split("\n")[-1])

    def type_keys(self, text):
        for character in text:
            qcode, shifted = qcode_of(character)
            events = [(qcode, True), (qcode, False)]
            if shifted:
                events = [("shift", True)] + events + [("shift", False)]
            self.qmp_command({"execute": "input-send-event", "arguments": {"events": [{
                "type": "key", "data": {"down": down, "key": {"type": "qcode", "data": key}}}
                for key, down in events]}})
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

    def ask(self, command, tag, timeout=ANSWER_DEADLINE_S):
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


def write_initramfs(path, parts, game, keys_tool, keytime, extra=()):
    """`extra`: more (path in the archive, file or bytes) to put in it."""
    entries = [("bin", None, 0o755), ("dev", None, 0o755), ("proc", None, 0o755),
               ("sys", None, 0o755), ("lib", None, 0o755), ("lib64", None, 0o755),
               ("lib/x86_64-linux-gnu", None, 0o755), ("km", None, 0o755),
               ("etc", None, 0o755)]
    with_signals = os.path.join(os.path.dirname(path), "withsignals")
    with open(with_signals + ".c", "w") as source_file:
        source_file.write(WITH_SIGNALS_SOURCE)
    subprocess.run(["gcc", "-O2", "-static", "-o", with_signals, with_signals + ".c"], check=True)
    files = [("bin/busybox", parts.busybox), ("bin/withsignals", with_signals),
             ("bin/quorvel", game),
             ("bin/quorvel-keys", keys_tool), ("bin/kbd_mode", shutil.which("kbd_mode"))]
    if keytime:
        files.append(("bin/keytime", keytime))
    files += list(extra)
    # Key events as the kernel stamps them, for keytime: evdev is a module.
    if parts.evdev:
        files.append(("lib/evdev.ko", parts.evdev))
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


def run(source, keep=None, parts_folder=None):
    missing = [p for p in PACKAGES if subprocess.run(
        ["dpkg-query", "-W", "-f", "${Status}", p], capture_output=True, text=True
    ).stdout != "install ok installed"]
    if missing:
        subprocess.run(["apt-get", "install", "-y", "-q", "--no-install-recommends"] + missing,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"), check=True)
    parts = machine_parts(parts_folder or os.path.join(source, "build", PARTS_FOLDER))
    if keep:
        os.makedirs(keep, exist_ok=True)
    work = tempfile.mkdtemp(prefix="console-", dir=keep)
    game, keys_tool, keytime = build_static(os.path.abspath(source), work)
    machine = Machine(work, parts, game, keys_tool, keytime)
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
    return {"name": "Linux console (QEMU %s, kernel %s)" % (qemu_version(), parts.release()),
            "seen": seen, "notes": notes, "boot seconds": round(boot, 1),
            "machine": parts.origins}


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
    parser.add_argument("--parts", help="where the kernel and busybox are kept "
                        "(default: build/%s in the source)" % PARTS_FOLDER)
    args = parser.parse_args()
    result = run(args.source, args.keep, args.parts)
    print(json.dumps(result, indent=1))
    if args.json:
        with open(args.json, "w") as out:
            json.dump(result, out, indent=1)


if __name__ == "__main__":
    main()
