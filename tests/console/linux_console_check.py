#!/usr/bin/env python3
"""The Linux console, in a virtual machine (tools/linux_console_rig.py boots
it): the keyboard given back in the mode it was found, K_UNICODE and
K_XLATE, after the game and after kill -9, and when the game is stopped
from outside; under the German, French and Dvorak keymaps, Ctrl+Z and Ctrl+C
from the keys those maps give ^Z and ^C, while Ctrl with the US positions of
Z and C asks nothing; and with Escape and Caps Lock swapped in the map, Caps
Lock is Escape. It plays the programs as built, their shared libraries
copied in.

Needs qemu-system-x86, kbd and console-data installed; the kernel and the
static busybox it boots are unpacked into the build tree from Debian's
packages (or the running kernel's where none can be downloaded), and the
check says where they came from.

Usage: linux_console_check.py --game PATH --keys-tool PATH --parts DIR [--keep DIR]
Exit status 0 when all holds, 1 when not, 77 when this machine cannot run it.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from game_screens import at_prompt, cursor_of, grid, level  # noqa: E402
from linux_console_rig import (  # noqa: E402
    GAME_PIDS,
    Machine,
    Unavailable,
    machine_parts,
    shell_still_types,
)

# Every wait below ends as soon as what it waits for shows, in well under a
# second on an idle machine. Emulated without KVM on a machine loaded many
# times over, the same can take tens of seconds; only a fault never comes.
SURE_S = 90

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
    needs = [("qemu-system-x86_64", "qemu-system-x86"), ("kbd_mode", "kbd"), ("loadkeys", "kbd")]
    missing = sorted({package for program, package in needs if not shutil.which(program)})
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


def until(read, wanted):
    """What `read` gives once `wanted` holds for it, or as it stays."""
    deadline = time.monotonic() + SURE_S
    now = read()
    while not wanted(now) and time.monotonic() < deadline:
        time.sleep(0.05)
        now = read()
    return now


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

    def exit_status(self):
        return self.machine.wait_for(lambda lines: next(
            (line.split()[1] for line in lines if line.startswith("status ")), None), SURE_S)

    def keyboard_mode_becomes(self, mode):
        """The keyboard's mode once it is `mode`, or as it stays."""
        return until(self.machine.keyboard_mode, lambda now: now == mode)

    def game_gone(self):
        """Until the game has ended: gone, or a zombie the shell has yet to reap."""
        return until(self.game_state, lambda state: state in (None, "Z", "X"))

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
        if not machine.wait_for(lambda lines: level(lines) == 0, SURE_S):
            return self.that("the level screen shows", False)
        machine.tap("spc")
        return bool(machine.wait_for(grid, SURE_S)) or self.that("the game screen shows", False)

    def console_switch(self):
        """Right held while the player leaves for tty2, released there: back on
        tty1 the game takes every key for up, and Right moves again."""
        machine = self.machine

        def cursor_at(cell):
            return machine.wait_for(lambda lines: cursor_of(grid(lines)) == cell, SURE_S)

        machine.key("right", True)
        held = cursor_at((0, 1))
        machine.chord("alt", "f2")
        away = until(machine.active_console, lambda now: now == "tty2")
        machine.key("right", False)
        machine.chord("alt", "f1")
        until(machine.active_console, lambda now: now == "tty1")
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
        until(machine.keyboard_mode, lambda now: now != found)
        machine.tap("down")
        plays = machine.wait_for(lambda lines: cursor_of(grid(lines)) == (1, 0), SURE_S)
        machine.run("kill -9 %s" % GAME_PIDS)
        self.game_gone()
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
            machine.wait_for(at_prompt, SURE_S)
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
                moved = machine.wait_for(lambda lines: cursor_of(grid(lines)) == (0, 1), SURE_S)
                state = self.game_state()
                self.that("%s: Ctrl with %s asks for nothing" % (name, " or ".join(idle_keys)),
                          moved and state not in (None, "T", "t"),
                          "the game's state: %s; a move after it %s" % (
                              state, "made" if moved else "lost"))
                running_before = state not in (None, "T", "t")
                machine.chord("ctrl", suspend_key)
                state = until(self.game_state, lambda state: state in ("T", "t"))
                now = machine.keyboard_mode()
                self.that("%s: Ctrl+Z (the key %s) suspends, the keyboard given back" % (
                    name, suspend_key), running_before and state in ("T", "t") and now == found,
                    "the game's state: %s; keyboard %r, found %r" % (state, now, found))
            # Typed under the US keys from here on; the stopped job ends.
            machine.run("loadkmap </km/us.bmap")
            machine.run("for p in %s; do kill -9 -$(cut -d' ' -f5 /proc/$p/stat); done" % GAME_PIDS)
            self.game_gone()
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
            moved = machine.wait_for(lambda lines: cursor_of(grid(lines)) == (0, 1), SURE_S)
            self.that("%s: the key labelled Escape ends nothing" % name, bool(moved))
            machine.tap("caps_lock")
            ended = machine.wait_for(at_prompt, SURE_S)
            machine.tap("ret")
            status = self.exit_status()
            self.that("%s: Caps Lock is Escape" % name, bool(moved and ended) and status == "0",
                      "exit status %s%s" % (status, "" if moved else ", the game over before"))
        machine.run("loadkmap </km/us.bmap")


def check(game, keys_tool, parts_folder, keep=None):
    reason = unavailable()
    if reason:
        print("skipped: the Linux console check %s" % reason)
        return SKIPPED
    try:
        parts = machine_parts(parts_folder)
    except Unavailable as failed:
        print("skipped: the Linux console check has no kernel and busybox to boot: %s" % failed)
        return SKIPPED
    print("The machine boots:\n  " + "\n  ".join(parts.origins), flush=True)
    if keep:
        os.makedirs(keep, exist_ok=True)
    work = tempfile.mkdtemp(prefix="console-check-", dir=keep)
    extra = [("etc/shell-commands", SHELL_COMMANDS)] + binary_keymaps()
    started = time.monotonic()
    machine = Machine(work, parts, game, keys_tool, None, extra)
    print("booted in %.1f s" % machine.boot_seconds, flush=True)
    try:
        # tty1's shell is there once its prompt shows.
        machine.wait_for(lambda lines: any(lines), SURE_S)
        checking = Check(machine)
        checking.modes()
        checking.keymaps()
        checking.moved_escape()
    finally:
        machine.close()
        if not keep:
            shutil.rmtree(work, ignore_errors=True)
    print("%d checks failed in %.0f s" % (len(checking.failures), time.monotonic() - started))
    return 1 if checking.failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--game", required=True)
    parser.add_argument("--keys-tool", required=True)
    parser.add_argument("--parts", required=True,
                        help="where the kernel and busybox are kept, in the build tree")
    parser.add_argument("--keep", help="keep the machine's files (its log) here")
    args = parser.parse_args()
    sys.exit(check(args.game, args.keys_tool, args.parts, args.keep))


if __name__ == "__main__":
    main()
