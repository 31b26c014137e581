"""The game as a shell's job: suspended and brought back, stopped from
outside, in the background with nobody to bring it forward, and what it
inherits from whoever started it; below a shell that leads its session, and
again below a launcher that leads it instead (kitty's, sudo's)."""

import os
import resource
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from fake_terminal import (  # noqa: E402
    GAME,
    PROMPT,
    process_state,
    wait_stopped,
)
from game_screens import HELP_HEAD  # noqa: E402
from terminal_cases import (  # noqa: E402
    ShellJobCase,
    TerminalCase,
    hold_until_cleanup,
    under_a_launcher,
    wait_for_grid,
    wait_until_gone,
)

# What the game says where SIGHUP was ignored and its terminal hung up.
HANG_UP_SENTENCE = "quorvel: the terminal hung up, so the game ended.\n"


def wrapper(folder, kind):
    """A program around the game in the game's own process group, as players
    start it: a script that runs the game and then something else, `sh -c`
    with a second command, a loop of games in bash. Each says "after" once
    the games are over."""
    if kind == "script":
        script = os.path.join(folder, "play.sh")
        with open(script, "w") as text:
            text.write('#!/bin/sh\n"%s"\necho after\n' % GAME)
        os.chmod(script, 0o755)
        return [script]
    if kind == "sh -c":
        return ["/bin/sh", "-c", '"$0"; echo after', GAME]
    return ["/bin/bash", "-c", 'for i in 1 2 3; do "$0"; done; echo after', GAME]


def wait_for_file_text(path, text, timeout=5.0):
    """Until the file at `path` holds `text` (a game showing its screens in a
    file, as under nohup)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with open(path, "rb") as shown:
                if text.encode() in shown.read():
                    return
        except FileNotFoundError:
            pass
        if time.monotonic() > deadline:
            raise AssertionError("%r never showed in %s" % (text, path))
        time.sleep(0.02)


def gone_within(case, pids, timeout, what):
    """Each of the game's `pids` ends within `timeout`; one that lives on is
    ended at the case's end, as it would never end by itself."""
    for pid in pids:
        case.addCleanup(end_if_alive, pid)
    for pid in pids:
        case.assertTrue(wait_until_gone(pid, timeout), "%s: process %d lives on" % (what, pid))


def end_if_alive(pid):
    """Ends the game's process `pid`, if it still runs the game (not a pid
    taken again by another process since)."""
    try:
        running_the_game = os.path.realpath("/proc/%d/exe" % pid) == os.path.realpath(GAME)
    except OSError:
        return
    if running_the_game and process_state(pid) not in (None, "Z", "X"):
        os.kill(pid, signal.SIGKILL)


class JobControl(ShellJobCase):
    """The game as a job of a shell: suspended and continued, started in the
    background, killed while suspended."""

    def play_on_after_fg(self, term):
        """The shell's `fg`: the game sets the terminal up again, plays on,
        and ends as Escape and Enter end it."""
        self.command("fg")
        term.wait_for_setup()
        term.tap("space")
        wait_for_grid(term, ["O X X", "o O X", "O X X"], "play after fg")
        self.assertEqual(self.leave_with_escape(term), 0)
        self.assertEqual(self.next_status(), "exited 0")

    def test_ctrl_z_stops_and_fg_goes_on_playing(self):
        for kind, how in (("protocol", "event"), ("protocol", "signal"), ("plain", "byte")):
            with self.subTest(kind=kind, how=how):
                term = self.start_job("fg", kind=kind)
                self.start_game(term)
                term.tap("down")
                wait_for_grid(term, [None, "x X X", None], "move")
                pushes = term.pushes
                self.suspend_by(term, how)
                before = term.text()
                self.command("fg")
                term.wait_for_setup()
                self.assertEqual(term.pushes, pushes + (kind == "protocol"))
                # The screen is painted again, and play goes on.
                term.wait_for(lambda: len(term.output) > len(before) + 100, what="a repaint")
                term.tap("space")
                wait_for_grid(term, ["O X X", "o O X", "O X X"], "play after fg")
                self.assertEqual(self.leave_with_escape(term), 0)
                self.assertEqual(self.next_status(), "exited 0")
                self.assertRestored(term)

    def test_started_in_the_background_it_waits_for_the_foreground(self):
        term = self.start_job("bg")
        self.assertEqual(self.next_status(), "stopped %d" % signal.SIGTTOU)
        # Nothing was asked of the terminal, nothing changed on it.
        self.assertEqual(term.queries, 0)
        self.assertEqual(term.settings_now(), term.settings_before)
        self.command("fg")
        self.start_game(term)
        self.assertEqual(self.leave_with_escape(term), 0)
        self.assertEqual(self.next_status(), "exited 0")
        self.assertRestored(term)

    def test_sent_to_the_background_in_play_it_waits_there_and_stops_as_before(self):
        # Ctrl+Z, then `bg`: the game waits for the foreground, stopped, then
        # `fg`. SIGTTOU, whose default action that wait took, is caught again:
        # sent from outside later on, it still gives the terminal back first.
        stops = {signal.SIGTSTP, signal.SIGTTOU}
        term = self.start_job("fg")
        self.start_game(term)
        self.assertLessEqual(stops, signals_in(self.job_pid(term), "SigCgt"), "in play")
        term.tap("down")
        wait_for_grid(term, [None, "x X X", None], "move")
        self.suspend_by(term, "event")
        self.command("bg")
        self.assertEqual(self.next_status(), "stopped %d" % signal.SIGTTOU)
        self.assertEqual(term.settings_now(), term.settings_before)
        self.command("fg")
        term.wait_for_setup()
        # Caught again, not left to their default: a stop by it would give
        # nothing back itself (the guardian would, later).
        self.assertLessEqual(stops, signals_in(self.job_pid(term), "SigCgt"), "after fg")
        os.kill(self.job_pid(term), signal.SIGTTOU)
        self.assertEqual(self.next_status(), "stopped %d" % signal.SIGTTOU)
        term.wait_until_as_found("the restore before the stop")
        self.play_on_after_fg(term)
        self.assertRestored(term)

    def test_kill_ends_a_suspended_game(self):
        # bash's `kill %1`: SIGTERM, then SIGCONT, the job still in the background.
        term = self.start_job("fg")
        self.start_game(term)
        self.suspend_by(term, "event")
        self.command("kill")
        self.assertEqual(self.next_status(), "signaled %d" % signal.SIGTERM)
        self.assertRestored(term)
        self.assertEqual(term.input_left(), b"")

    def test_killed_after_a_stop_from_outside_it_leaves_the_shell_its_own(self):
        # SIGSTOP from another terminal; the shell takes the terminal back and
        # sets its line editor's modes; the player types at it; `kill %1`.
        term = self.start_job("fg")
        self.start_game(term)
        _, shell_modes = self.stop_from_outside_and_take_the_shell_back(term)
        term.send("ls")
        time.sleep(0.1)
        queries = term.queries
        self.command("kill")
        self.assertEqual(self.next_status(), "signaled %d" % signal.SIGTERM)
        # Nothing changes on the terminal once the game's processes are gone.
        term.wait_for(lambda: term.game_processes() == [], what="the game's processes gone")
        term.take_everything_written()
        # The game's own modes are gone; the shell's settings and typing stay.
        self.assertEqual(term.settings_now(), shell_modes)
        self.assertEqual(term.input_left(), b"ls")
        self.assertEqual(term.queries, queries, "a query whose answer the shell would read")
        self.assertEqual(term.flag_stack, term.flag_stack_before)
        self.assertTrue(term.cursor_visible)
        self.assertFalse(term.brackets_pastes)
        self.assertEqual(term.game_processes(), [])

    def test_killed_after_a_stop_from_outside_it_gives_its_own_modes_back_itself(self):
        # As above, with the shell living on and the guardian held stopped
        # all along: whatever goes back, the game gave back from the
        # background, to the shell it found there.
        term = self.start_job("fg", stay=True)
        self.start_game(term)
        game = self.job_pid(term)
        guardian = [pid for pid in term.game_processes() if pid != game][0]
        hold_until_cleanup(self, guardian)
        _, shell_modes = self.stop_from_outside_and_take_the_shell_back(term)
        self.command("kill")
        self.assertEqual(self.next_status(), "signaled %d" % signal.SIGTERM)
        term.wait_for(lambda: term.cursor_visible and term.flag_stack == term.flag_stack_before,
                      what="the game's own undo behind the shell", timeout=2)
        self.assertEqual(term.settings_now(), shell_modes)
        self.end_shell()

    def test_suspended_then_continued_in_the_background_it_waits_for_fg(self):
        term = self.start_job("fg")
        self.start_game(term)
        term.tap("down")
        wait_for_grid(term, [None, "x X X", None], "a move")
        self.suspend_by(term, "event")
        os.killpg(self.job_pid(term), signal.SIGCONT)  # `bg`
        self.assertEqual(self.next_status(), "stopped %d" % signal.SIGTTOU)
        term.wait_until_as_found("the terminal still given back")
        self.play_on_after_fg(term)
        self.assertRestored(term)


    def test_ctrl_z_stops_the_whole_job_around_the_game(self):
        # `./play.sh` or `sh -c 'quorvel; echo after'` from a shell: the
        # terminal's Ctrl+Z stops the whole foreground job, so the shell sees
        # it stopped and takes the terminal back. Read as a key event it must
        # do the same, not stop the game alone under a wrapper still running.
        for around, kind, how in (("script", "protocol", "event"),
                                  ("sh -c", "protocol", "event"),
                                  ("sh -c", "plain", "byte")):
            with self.subTest(around=around, kind=kind, how=how), \
                    tempfile.TemporaryDirectory() as folder:
                term = self.start_job("fg", kind=kind, program=wrapper(folder, around))
                self.start_game(term)
                term.tap("down")
                wait_for_grid(term, [None, "x X X", None], "move")
                game = term.game_pid()
                self.suspend_by(term, how)
                self.assertTrue(wait_stopped(self.job_pid(term)), "the wrapper still runs")
                if how == "event":
                    # The game stops the job, itself with it.
                    self.assertTrue(wait_stopped(game), "the game is not stopped")
                # The terminal's own Ctrl+Z stops the wrapper at once, and the
                # game gives the terminal back: `fg` at once may come before
                # any stop of the game's own, and is not lost.
                self.play_on_after_fg(term)
                self.assertIn(b"after", term.text())
                self.assertRestored(term)

    def test_ctrl_c_ends_the_whole_job_around_the_game(self):
        # The script's next line, the loop's next game: none runs after the
        # terminal's Ctrl+C, so none after a Ctrl+C or Ctrl+\ read as a key.
        for around, kind, keys, number in (
                ("script", "protocol", "\x1b[99;5u", signal.SIGINT),
                ("bash loop", "protocol", "\x1b[99;5u", signal.SIGINT),
                ("sh -c", "protocol", "\x1b[92;5u", signal.SIGQUIT),
                ("bash loop", "plain", "\x03", signal.SIGINT)):
            with self.subTest(around=around, kind=kind, signal=signal.Signals(number).name), \
                    tempfile.TemporaryDirectory() as folder:
                term = self.start_job("fg", kind=kind, program=wrapper(folder, around))
                self.start_game(term)
                game = term.game_pid()
                term.send(keys)
                self.assertEqual(self.next_status(), "signaled %d" % number)
                self.assertTrue(wait_until_gone(game, 5), "the game lives on")
                # Its give-back went out before the job's signal; the terminal
                # may still be reading it.
                term.take_everything_written()
                self.assertRestored(term)
                self.assertNotIn(b"after", term.text())
                # No next game took the terminal.
                self.assertEqual(term.pushes, 1 if kind == "protocol" else 0)

    def test_ctrl_c_the_game_ignores_still_ends_the_rest_of_its_job(self):
        # The game started with SIGINT ignored, by a wrapper that takes
        # SIGINT's default (no shell: shells wait for a child that ignores
        # it): the terminal's own Ctrl+C would end the wrapper, so the key
        # event does too, at once, and the game plays on.
        term = self.start_job("fg", kind="protocol", program=[sys.executable, "-c", (
            "import os, signal, sys\n"
            "signal.signal(signal.SIGINT, signal.SIG_DFL)\n"
            "game = os.fork()\n"
            "if game == 0:\n"
            "    signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
            "    os.execv(sys.argv[1], sys.argv[1:])\n"
            "os.waitpid(game, 0)\n"
            "print('after')\n"), GAME])
        self.start_game(term)
        game = term.game_pid()
        term.send("\x1b[99;5u")
        self.assertEqual(self.next_status(), "signaled %d" % signal.SIGINT)
        self.assertNotIn(b"after", term.text())
        self.assertIsNotNone(process_state(game), "the game ended by a signal it ignores")
        processes = term.game_processes()
        os.kill(game, signal.SIGTERM)
        gone_within(self, processes + [game], 5, "ended by SIGTERM")

    def test_a_signal_from_outside_to_the_game_alone_leaves_its_wrapper_be(self):
        # `kill PID` or `kill -TSTP PID` of the game run by `sh -c` with a
        # second command: only the game ends, or stops; the wrapper goes on.
        for number in (signal.SIGTERM, signal.SIGTSTP):
            with self.subTest(signal=signal.Signals(number).name), \
                    tempfile.TemporaryDirectory() as folder:
                term = self.start_job("fg", program=wrapper(folder, "sh -c"))
                self.start_game(term)
                game = term.game_pid()
                os.kill(game, number)
                if number == signal.SIGTERM:
                    self.assertEqual(self.next_status(), "exited 0")
                    term.wait_for(lambda: b"after" in term.text(), what="the wrapper's next line")
                    self.assertRestored(term)
                    continue
                self.assertTrue(wait_stopped(game), "not stopped")
                term.wait_until_as_found("the restore before the stop")
                os.kill(game, signal.SIGCONT)
                term.wait_for_setup()
                self.assertEqual(self.leave_with_escape(term), 0)
                # The job never stopped: the wrapper's end is the first news.
                self.assertEqual(self.next_status(), "exited 0")

    def test_stopped_from_outside_it_leaves_the_shell_a_usable_terminal(self):
        # `kill -TTOU` (caught: a stop like Ctrl+Z) or `kill -STOP` (no handler
        # runs: the guardian sees the game stopped and gives the terminal
        # back) of the game in play: the shell's line reaches it as typed,
        # and `fg` plays on.
        # A shell slow to take the terminal back finds the guardian's looks
        # at the stopped game before it, waiting for it.
        for number, kind, slow_shell in ((signal.SIGTTOU, "protocol", False),
                                         (signal.SIGSTOP, "protocol", False),
                                         (signal.SIGSTOP, "plain", False),
                                         (signal.SIGSTOP, "protocol", True)):
            with self.subTest(signal=signal.Signals(number).name, kind=kind,
                              slow_shell=slow_shell):
                term = self.start_job("fg", kind=kind, slow_shell=slow_shell)
                self.start_game(term)
                term.tap("down")
                wait_for_grid(term, [None, "x X X", None], "move")
                os.kill(self.job_pid(term), number)
                self.assertEqual(self.next_status(), "stopped %d" % number)
                term.wait_until_as_found("the terminal given back for the shell")
                # The player types at the shell: plain bytes, for its line.
                self.assertFalse(term.protocol_on())
                term.send("jobs")
                typed = []
                term.wait_for(lambda: typed.append(term.input_left()) or b"".join(typed) == b"jobs",
                              what="the shell's line")
                self.play_on_after_fg(term)
                self.assertRestored(term)

    def test_a_hang_up_ends_a_stopped_game_that_ignores_sighup(self):
        # Suspended under nohup (the screens in nohup.out, so no write
        # fails) or `trap '' HUP` (its first write after the continue fails),
        # then the window closed: the shell dies of the hangup, the kernel
        # continues the stopped job, and the game must see its terminal gone.
        for how in ("nohup", "trap"):
            with self.subTest(how=how), tempfile.TemporaryDirectory() as folder:
                shown = os.path.join(folder, "nohup.out")
                program = (["/bin/sh", "-c", 'cd "$1" && exec nohup "$0"', GAME, folder]
                           if how == "nohup" else ["/bin/sh", "-c", 'trap "" HUP; exec "$0"', GAME])
                term = self.start_job("fg", program=program)
                term.wait_for_setup()
                if how == "nohup":
                    wait_for_file_text(shown, "Easy")
                    term.tap("space")
                    wait_for_file_text(shown, HELP_HEAD)
                else:
                    self.start_game(term)
                game = self.job_pid(term)
                processes = term.game_processes()
                self.suspend_by(term, "event")
                term.hang_up()
                gone_within(self, processes + [game], 5, "hung up while stopped")
                said = term.stderr()
                self.assertTrue(said.endswith(HANG_UP_SENTENCE), repr(said))


class NoShell(ShellJobCase):
    """Started with no shell to continue it: by a terminal itself (`xterm -e`,
    a menu entry, `ssh -t host quorvel`), where the game leads its session, or
    left in the background by a shell that is gone. Its process group is
    orphaned: a stop there would be for good."""

    def test_ctrl_z_where_nobody_could_continue_the_game_does_not_stop_it(self):
        # The game leading its session, on both kinds of terminal, and run by
        # a non-interactive sh that leads it instead (no job control there).
        cases = (
            ("protocol", "event", None),
            ("protocol", "signal", None),
            ("plain", "byte", None),
            ("protocol", "event", ["/bin/sh", "-c", GAME + "; exit $?"]),
        )
        for kind, how, program in cases:
            with self.subTest(kind=kind, how=how, under_sh=program is not None):
                term = self.start(kind=kind, program=program)
                self.start_game(term)
                game = term.game_pid()
                pushes = term.pushes
                if how == "event":
                    term.send("\x1b[122;5u")
                elif how == "byte":
                    term.send("\x1a")
                else:
                    os.kill(game, signal.SIGTSTP)
                time.sleep(0.3)
                self.assertNotIn(process_state(game), ("T", "t"), "stopped for good")
                # Not even given back and set up again: play simply goes on.
                self.assertEqual(term.pushes, pushes)
                term.tap("right")
                wait_for_grid(term, ["X x X", None, None], "a move after Ctrl+Z")
                term.tap("space")
                wait_for_grid(term, ["O o O", "X O X", None], "a toggle after Ctrl+Z")
                self.assertEqual(self.leave_with_escape(term), 0)
                self.assertRestored(term)

    def test_a_signal_to_the_process_the_terminal_started_ends_the_game(self):
        # Where the game led its session, that process is now its guardian,
        # and a window's close (SIGHUP) or a kill of the pid the terminal
        # knows is meant for the game; the session ends as the game did.
        # Signals that end nothing may come first (a resize told by `kill
        # -WINCH`, a stop request the game cannot obey): play goes on, and
        # the next signal still reaches the game.
        for number, to_group, first in ((signal.SIGTERM, False, ()), (signal.SIGHUP, False, ()),
                                        (signal.SIGHUP, True, ()), (signal.SIGINT, False, ()),
                                        (signal.SIGTERM, False, (signal.SIGWINCH, signal.SIGTSTP))):
            with self.subTest(signal=signal.Signals(number).name, to_group=to_group,
                              first=[signal.Signals(n).name for n in first]):
                term = self.start()
                self.start_game(term)
                for harmless in first:
                    os.kill(term.process.pid, harmless)
                    time.sleep(0.1)
                if first:
                    term.tap("right")
                    wait_for_grid(term, ["X x X", None, None], "a move after those signals")
                if to_group:
                    os.killpg(term.process.pid, number)
                else:
                    os.kill(term.process.pid, number)
                self.assertEqual(term.finish(), -number)
                self.assertRestored(term)

    def test_its_terminal_hung_up_the_game_ends_by_the_hangup_wherever_it_waits(self):
        # The window closed, or the ssh connection lost: the kernel tells the
        # session's leader alone, and on the level screen and at the end
        # prompt nothing else would ever end a game that polls without
        # pause.
        for moment in ("level screen", "play", "end prompt"):
            with self.subTest(moment=moment):
                term = self.start()
                term.wait_for_screen(term.level_screen_easy())
                term.wait_for_setup()
                if moment != "level screen":
                    term.tap("space")
                    term.wait_for_screen(HELP_HEAD)
                if moment == "end prompt":
                    term.tap("escape")
                    term.wait_for_screen(PROMPT)
                processes = term.game_processes()
                term.hang_up()
                # At the prompt the hangup also ends the input it waits on,
                # which may be seen first, as at any end of input.
                ways = (-signal.SIGHUP, 0) if moment == "end prompt" else (-signal.SIGHUP,)
                self.assertIn(term.process.wait(5), ways)
                for pid in processes:
                    self.assertTrue(wait_until_gone(pid, 2), "a process of the game lives on")

    def test_a_hang_up_ends_the_game_that_ignores_sighup_wherever_it_waits(self):
        # `nohup quorvel` (the screens in nohup.out, so no write fails) and
        # `(trap '' HUP; quorvel)` as a terminal's program, the window closed:
        # no SIGHUP ends the game, and its terminal reads as end of file.
        for how in ("nohup", "trap"):
            for moment in ("level screen", "play"):
                with self.subTest(how=how, moment=moment), \
                        tempfile.TemporaryDirectory() as folder:
                    shown = os.path.join(folder, "nohup.out")
                    program = (["/bin/sh", "-c", 'cd "$1" && exec nohup "$0"', GAME, folder]
                               if how == "nohup"
                               else ["/bin/sh", "-c", 'trap "" HUP; exec "$0"', GAME])
                    term = self.start(program=program)
                    term.wait_for_setup()
                    if how == "nohup":
                        wait_for_file_text(shown, "Easy")
                    else:
                        term.wait_for_screen(term.level_screen_easy())
                    if moment == "play":
                        term.tap("space")
                        if how == "nohup":
                            wait_for_file_text(shown, HELP_HEAD)
                        else:
                            term.wait_for_screen(HELP_HEAD)
                    processes = term.game_processes()
                    term.hang_up()
                    # Where SIGHUP was ignored the game cannot die by it; it
                    # ends with a shell's status for it, saying why.
                    self.assertEqual(term.process.wait(5), 128 + signal.SIGHUP)
                    gone_within(self, processes, 2, "hung up")
                    # The sentence whole, and nothing after it (nohup's own
                    # notice may come before).
                    said = term.stderr()
                    self.assertTrue(said.endswith(HANG_UP_SENTENCE), repr(said))

    def test_its_guardian_killed_the_game_gives_back_and_ends(self):
        # The guardian leads the session: its death takes the session away
        # from the game, which is then told as by a hangup.
        term = self.start()
        self.start_game(term)
        game = term.game_pid()
        os.kill(term.process.pid, signal.SIGKILL)
        self.assertEqual(term.process.wait(5), -signal.SIGKILL)
        self.assertTrue(wait_until_gone(game, 2), "the game plays on in a session it lost")
        term.wait_until_as_found("the game's own restore", timeout=1)
        term.finish()
        self.assertRestored(term)

    def test_the_undo_is_written_before_the_session_ends(self):
        # Over `ssh -t host quorvel`, sshd hangs the terminal up as soon as
        # the process it started has ended: after a kill -9, the undo must be
        # on the terminal by then.
        for kind in ("protocol", "plain"):
            with self.subTest(kind=kind):
                term = self.start(kind=kind)
                self.start_game(term)
                game = term.game_pid()
                # However slow the game's other processes are to run after
                # the kill: held stopped a while here.
                others = [pid for pid in term.game_processes() if pid != game]
                for pid in others:
                    os.kill(pid, signal.SIGSTOP)
                os.kill(game, signal.SIGKILL)
                try:
                    term.process.wait(0.5)
                    term.hang_up()  # the session ended with the game
                except subprocess.TimeoutExpired:
                    pass
                for pid in others:
                    os.kill(pid, signal.SIGCONT)
                self.assertEqual(term.process.wait(5), -signal.SIGKILL)
                if term.master is not None:
                    term.hang_up()
                self.assertEqual(term.differences(), [])

    def test_started_where_nobody_can_bring_it_forward_it_says_so_and_ends(self):
        # `(quorvel &)` from an interactive shell: the subshell leaves the game
        # in a background group of its own and is gone.
        with tempfile.TemporaryDirectory() as folder:
            status_file = os.path.join(folder, "status")
            term = self.start_job(
                "fg",
                program=["/bin/sh", "-c", '(sleep 0.3; "$0"; echo $? >"$1") &', GAME,
                         status_file],
                stay=True,
            )
            self.assertEqual(self.next_status(), "exited 0")  # the subshell's starter
            deadline = time.monotonic() + 5
            while not os.path.exists(status_file) or not open(status_file).read():
                self.assertLess(time.monotonic(), deadline, "the game never ended")
                time.sleep(0.05)
            self.assertEqual(open(status_file).read().strip(), "1")
        self.end_shell()
        term.finish()
        message = term.stderr()
        self.assertEqual(message.count("\n"), 1, message)
        self.assertIn("background", message)
        # It asked nothing of the terminal and changed nothing on it.
        self.assertEqual(term.queries, 0)
        self.assertRestored(term)


def signals_in(pid, field):
    """The signals a process ignores ("SigIgn") or catches ("SigCgt") now."""
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                mask = int(line.split()[1], 16)
                return {number for number in range(1, 65) if mask & (1 << (number - 1))}
    raise AssertionError("no %s for process %d" % (field, pid))


class Inherited(TerminalCase):
    """What the game is started with, by nohup, a shell's `&` or a limit,
    it honours."""

    # Each started by sh, which leads the session and keeps the game in its
    # own group: sh's trap as nohup does it, and a non-interactive shell's
    # `&`, whose command ignores SIGINT and SIGQUIT (its standard input,
    # /dev/null by default there, put back on the terminal).
    ignoring = (
        ("nohup", ["/bin/sh", "-c", 'trap "" HUP; "$0"; exit $?', GAME], {signal.SIGHUP}),
        ("sh &", ["/bin/sh", "-c", 'exec 3<&0; "$0" <&3 3<&- & wait $!', GAME],
         {signal.SIGINT, signal.SIGQUIT}),
    )

    def assert_ignored_not_caught(self, game, ignored, when):
        self.assertLessEqual(ignored, signals_in(game, "SigIgn"), "no longer ignored " + when)
        self.assertEqual(ignored & signals_in(game, "SigCgt"), set(), "caught " + when)

    def test_a_signal_ignored_at_start_stays_ignored_and_goes_back_as_found(self):
        for how, program, ignored in self.ignoring:
            with self.subTest(how=how):
                term = self.start(program=program)
                self.start_game(term)
                game = term.game_pid()
                self.assert_ignored_not_caught(game, ignored, "in play")
                # The others the game still acts on.
                self.assertIn(signal.SIGTERM, signals_in(game, "SigCgt"))
                # Ctrl+C and Ctrl+\ typed as key events, and as the signal
                # itself, end nothing that ignores them.
                for number in ignored:
                    os.kill(game, number)
                    if number == signal.SIGINT:
                        term.send("\x1b[99;5u")
                    if number == signal.SIGQUIT:
                        term.send("\x1b[92;5u")
                term.tap("right")
                wait_for_grid(term, ["X x X", None, None], "a move after the ignored signals")
                self.assertIsNone(term.process.poll(), "ended by a signal it was to ignore")
                term.tap("escape")
                term.wait_for_screen(PROMPT)
                term.wait_until_as_found("the restore before the prompt")
                self.assert_ignored_not_caught(game, ignored, "at the end prompt")
                self.assertNotIn(signal.SIGTERM, signals_in(game, "SigCgt") | signals_in(
                    game, "SigIgn"), "SIGTERM not back at its default")
                term.send("\r")
                self.assertEqual(term.finish(), 0, term.stderr())
                self.assertRestored(term)

    def test_signals_blocked_by_whoever_started_it_still_end_it(self):
        # A launcher whose mask holds SIGTERM and SIGHUP back, a crash signal
        # and job control's: the game unblocks every signal it acts on before
        # it changes the terminal.
        ending = (signal.SIGTERM, signal.SIGHUP, signal.SIGABRT)
        blocked = set(ending) | {signal.SIGTSTP, signal.SIGCONT}
        for number in ending:
            with self.subTest(signal=signal.Signals(number).name):
                term = self.start(in_child=lambda: signal.pthread_sigmask(
                    signal.SIG_BLOCK, blocked))
                self.start_game(term)
                self.assertEqual(signals_in(term.game_pid(), "SigBlk") & blocked, set(),
                                 "still blocked in play")
                term.signal(number)
                self.assertEqual(term.finish(), -number)
                self.assertRestored(term)

    def test_with_too_few_descriptors_to_guard_the_terminal_it_says_so_and_leaves_it(self):
        # The game needs its three standard descriptors, its own of the
        # terminal, a pipe to wake its waits and one to tell the guardian of
        # its death: 8. With fewer it takes nothing it could not give back.
        for limit in (4, 5, 6, 7):
            with self.subTest(limit=limit):
                term = self.start(in_child=lambda: resource.setrlimit(
                    resource.RLIMIT_NOFILE, (limit, limit)))
                try:
                    status = term.finish()
                except subprocess.TimeoutExpired:
                    self.fail("still running after 5 s, showing %r"
                              % term.screen(term.output)[:120])
                message = term.stderr()
                self.assertEqual(status, 1, message)
                self.assertEqual(message.count("\n"), 1, message)
                self.assertIn("file descriptors", message)
                self.assertEqual(term.queries, 0, "asked the terminal: " + message)
                self.assertEqual(term.text(), b"", message)
                self.assertRestored(term)
        # With 8 it plays, guarded.
        term = self.start(in_child=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (8, 8)))
        self.start_game(term)
        self.assertEqual(len(term.game_processes()), 2, "no guardian beside the game")
        term.signal(signal.SIGKILL)
        self.assertEqual(term.process.wait(5), -signal.SIGKILL)
        term.wait_until_as_found("the guardian's restore", timeout=1)
        term.finish()
        self.assertRestored(term)


JobControlUnderALauncher = under_a_launcher(
    JobControl, [name for name in dir(JobControl) if name.startswith("test_")])


NoShellUnderALauncher = under_a_launcher(
    NoShell, ["test_started_where_nobody_can_bring_it_forward_it_says_so_and_ends"])


if __name__ == "__main__":
    unittest.main()
