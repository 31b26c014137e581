"""The guardian: the terminal given back when the game is killed outright
(SIGKILL), and nothing undone that is no longer the game's; below a shell
that leads its session, below a launcher, and below a program that relays a
terminal of its own (sudo)."""

import contextlib
import os
import resource
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from fake_terminal import (  # noqa: E402
    GAME,
    PROMPT,
    FakeTerminal,
    parent_of,
    process_name,
    process_state,
    processor_seconds,
    wait_stopped,
)
from terminal_cases import (  # noqa: E402
    ShellJobCase,
    children_of,
    hold_until_cleanup,
    under_a_launcher,
    wait_for_grid,
    wait_until_gone,
)


# The guardian's limit on each write of its undo (guardianWriteLimitMs).
GUARDIAN_WRITE_LIMIT_S = 5


def processes_named(name):
    """What `killall NAME` kills: every process whose name is exactly NAME."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/comm" % entry) as comm:
                    if comm.read().strip() == name:
                        found.append(int(entry))
            except OSError:
                continue
    return found


class Guardian(ShellJobCase):
    """SIGKILL gives the game no chance to restore: its guardian does."""

    # The terminal keeps reading until the guardian is done: `finish` stops
    # it, so it comes last. The guardian gives each write of its undo up to
    # its write limit: only a guardian that does not restore, or waits for
    # something that never comes, is later than that (how soon it restores
    # is bench/latency_probe.py's to measure).
    def assert_given_back_after_sigkill(self, term):
        term.signal(signal.SIGKILL)
        self.assertEqual(term.process.wait(5), -signal.SIGKILL)
        term.wait_until_as_found("the guardian's restore", timeout=GUARDIAN_WRITE_LIMIT_S + 1)
        term.finish()
        self.assertRestored(term)

    def assert_nothing_written_after_sigkill(self, term):
        before = len(term.text())
        term.signal(signal.SIGKILL)
        self.assertEqual(term.process.wait(5), -signal.SIGKILL)
        term.wait_for(lambda: term.game_processes() == [], what="the game's processes gone")
        term.take_everything_written()
        self.assertEqual(term.text()[before:], b"")
        term.finish()
        self.assertRestored(term)

    def test_sigkill_in_play(self):
        for kind in ("protocol", "plain"):
            with self.subTest(kind=kind):
                term = self.start(kind=kind)
                self.start_game(term)
                self.assert_given_back_after_sigkill(term)

    def test_sigkill_at_the_level_screen(self):
        term = self.start()
        term.wait_for_screen(term.level_screen_easy())
        term.wait_for_setup()
        self.assert_given_back_after_sigkill(term)

    def test_sigkill_with_the_end_prompt_in_plain_keys(self):
        term = self.start(found_flags=8)
        self.start_game(term)
        term.tap("escape")
        term.wait_for(lambda: term.flag_stack[-1] == 0 and PROMPT in term.screen(term.output),
                      what="the end prompt in plain keys")
        self.assert_given_back_after_sigkill(term)

    def test_sigkill_while_suspended_writes_nothing(self):
        term = self.start_job("fg")
        self.start_game(term)
        self.suspend_by(term, "event")
        before = len(term.text())
        os.kill(self.job_pid(term), signal.SIGKILL)
        self.assertEqual(self.next_status(), "signaled %d" % signal.SIGKILL)
        term.wait_for(lambda: term.game_processes() == [], what="the game's processes gone")
        term.take_everything_written()
        self.assertEqual(term.text()[before:], b"")
        self.assertRestored(term)

    def test_sigkill_at_the_end_prompt_writes_nothing(self):
        term = self.start()
        self.start_game(term)
        term.tap("escape")
        term.wait_for_screen(PROMPT)
        term.wait_until_as_found("the restore before the prompt")
        self.assert_nothing_written_after_sigkill(term)

    def guardian_of(self, term, game):
        guardians = [pid for pid in term.game_processes() if pid != game]
        self.assertEqual(len(guardians), 1, "one guardian")
        return guardians[0]

    def test_the_game_plays_on_when_its_guardian_dies(self):
        # As a shell's job: the guardian is a process apart.
        term = self.start_job("fg")
        self.start_game(term)
        game = self.job_pid(term)
        os.kill(self.guardian_of(term, game), signal.SIGKILL)
        time.sleep(0.1)
        # Nor is it left as the game's zombie.
        self.assertEqual(children_of(game), [])
        term.tap("space")
        wait_for_grid(term, ["o O X", "O X X", "X X X"], "play after the guardian died")
        self.assert_ends_cleanly(term)

    def test_with_its_guardian_gone_the_game_itself_gives_every_mode_back(self):
        # The guardian undoes what the game leaves behind, which would hide a
        # way out that forgets a mode: with it gone, only the game's own undo
        # counts, in front, from the crash handler and behind the shell.
        for way_out in ("the end prompt", "a crash", "a kill behind the shell"):
            with self.subTest(way_out=way_out):
                term = self.start_job("fg")
                self.start_game(term)
                game = self.job_pid(term)
                guardian = self.guardian_of(term, game)
                os.kill(guardian, signal.SIGKILL)
                wait_until_gone(guardian, 2)
                if way_out == "the end prompt":
                    term.tap("escape")
                    term.wait_for_screen(PROMPT)
                    term.wait_until_as_found("the restore before the prompt")
                    term.send("\r")
                    self.assertEqual(self.next_status(), "exited 0")
                elif way_out == "a crash":
                    os.kill(game, signal.SIGSEGV)
                    self.assertEqual(self.next_status(), "signaled %d" % signal.SIGSEGV)
                    term.wait_until_as_found("the crash restore")
                else:
                    _, shell_modes = self.stop_from_outside_and_take_the_shell_back(term)
                    self.command("kill")
                    self.assertEqual(self.next_status(), "signaled %d" % signal.SIGTERM)
                    term.wait_for(lambda: not term.brackets_pastes and term.cursor_visible
                                  and term.flag_stack == term.flag_stack_before,
                                  what="the game's modes undone behind the shell")
                    self.assertEqual(term.settings_now(), shell_modes)

    def test_the_guardian_takes_no_signal_meant_for_the_game(self):
        term = self.start_job("fg", kind="plain")
        self.start_game(term)
        game = self.job_pid(term)
        guardian = [pid for pid in term.game_processes() if pid != game][0]
        self.assertNotEqual(os.getpgid(guardian), os.tcgetpgrp(term.master))
        # Ctrl+Z: SIGTSTP to the foreground job, which the guardian is not in.
        # Until the restore is read, the cursor still looks hidden: a key sent
        # on that sight would arrive before the set-up and be dropped with
        # what was typed while the game was stopped.
        self.suspend_by(term, "byte")
        self.assertNotIn(process_state(guardian), ("T", "t"), "the guardian was stopped too")
        self.command("fg")
        term.wait_for_setup()
        self.assertEqual(self.leave_with_escape(term), 0)
        self.assertEqual(self.next_status(), "exited 0")
        self.assertRestored(term)


    def test_the_guardian_holds_no_descriptor_of_the_games_but_the_terminal(self):
        # A descriptor the game was started with, however high its number (a
        # pipe of the program that started it, say), is not kept open by the
        # guardian after the game has ended.
        limits = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(limits[0], 4096), limits[1]))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, limits)
        reading, writing = os.pipe()
        os.dup2(writing, 3000)
        os.close(writing)
        self.addCleanup(os.close, reading)
        self.addCleanup(os.close, 3000)
        term = self.start(pass_fds=(3000,))
        self.start_game(term)
        guardian = self.guardian_of(term, term.game_pid())
        held = {fd: os.readlink("/proc/%d/fd/%s" % (guardian, fd))
                for fd in os.listdir("/proc/%d/fd" % guardian)}
        self.assertNotIn("3000", held)
        # /dev/null for 0 to 2, the pipes of its own, the terminal.
        for fd, target in held.items():
            self.assertTrue(target == os.devnull or target.startswith("pipe:")
                            or target in ("/dev/tty", os.ttyname(term.slave)), (fd, target))

    def test_a_guardian_far_behind_is_not_fooled_into_undoing(self):
        # Stopped for many Ctrl+Z and fg rounds of the game, each a dozen
        # changes of what is in force, the guardian must still take nothing
        # for the game's death.
        term = self.start_job("fg")
        self.start_game(term)
        guardian = self.guardian_of(term, self.job_pid(term))
        os.kill(guardian, signal.SIGSTOP)
        for _ in range(60):
            self.suspend_by(term, "event")
            self.command("fg")
            term.wait_for_setup()
        os.kill(guardian, signal.SIGCONT)
        time.sleep(0.3)
        self.assertIn(guardian, term.game_processes())
        self.assertNotEqual(term.settings_now(), term.settings_before, "raw mode undone")
        self.assertEqual(len(term.flag_stack), 2, "the game's flags popped")
        term.press("escape")
        term.wait_for_screen(PROMPT)
        term.send("\r")
        self.assertEqual(self.next_status(), "exited 0")
        self.assertRestored(term)

    def test_its_undo_waits_for_a_terminal_behind_on_reading(self):
        # Killed part way through a repaint, with the terminal far behind:
        # the synchronized update is left open, the flags pushed, the cursor
        # hidden, and the undo has no room until the terminal reads again.
        term = self.start()
        self.start_game(term)
        self.stall_the_terminal(term)
        game = term.game_pid()
        term.signal(signal.SIGKILL)
        self.assertTrue(wait_until_gone(game, 5), "the game did not end")
        time.sleep(0.5)
        term.paused = False
        term.wait_until_as_found("the guardian's whole undo", timeout=4)
        self.assertEqual(term.process.wait(5), -signal.SIGKILL)
        term.finish()
        self.assertRestored(term)

    def test_a_kill_during_the_crash_restore_does_not_undo_twice(self):
        # The crash path pops the flags and waits for the terminal's answer
        # (here it never comes); killed meanwhile, the game has already told
        # the guardian the pop is done. Flags found: a second pop would take
        # the other program's.
        term = self.start(found_flags=8)
        self.start_game(term)
        term.kind = "silent"
        queries = term.queries
        term.signal(signal.SIGSEGV)
        term.wait_for(lambda: term.queries > queries, what="the crash path's query")
        term.signal(signal.SIGKILL)
        self.assertEqual(term.process.wait(5), -signal.SIGKILL)
        time.sleep(0.3)
        term.finish()
        self.assertEqual(term.flag_stack, [0, 8])
        self.assertRestored(term)

    def test_under_a_third_program_the_guardian_waits_for_the_shell(self):
        # The game stopped from outside; the player runs another program,
        # with flags and a cursor of its own; the game is killed. The shell
        # lives on, as a shell does.
        term = self.start_job("fg", stay=True)
        self.start_game(term)
        game = self.job_pid(term)
        guardian = self.guardian_of(term, game)
        # The guardian gives a stopped game's modes back within a moment; held
        # here until the other program has taken the terminal, as a busy
        # machine may hold it, it finds that program's modes in force.
        os.kill(guardian, signal.SIGSTOP)
        self.assertTrue(wait_stopped(guardian), "the guardian was not held")
        os.kill(game, signal.SIGSTOP)
        self.assertEqual(self.next_status(), "stopped %d" % signal.SIGSTOP)
        self.command("other")
        term.wait_for(lambda: len(term.flag_stack) == 3, what="the other program's flags")
        os.kill(guardian, signal.SIGCONT)
        os.kill(game, signal.SIGKILL)
        self.assertEqual(self.next_status(), "signaled %d" % signal.SIGKILL)
        used = processor_seconds(guardian)
        time.sleep(0.4)
        self.assertEqual(term.flag_stack, [0, 11, 1], "the other program's flags were touched")
        self.assertFalse(term.cursor_visible, "the other program's cursor was shown")
        # However long the other program runs, the guardian waits at rest.
        self.assertLess(processor_seconds(guardian) - used, 0.1, "the guardian spins as it waits")
        # Back with the shell: now the game's own modes go.
        self.command("other-ends")
        term.wait_until_as_found("the guardian's undo behind the shell", timeout=3)
        self.end_shell()
        term.finish()
        self.assertRestored(term)

    def test_killed_after_a_stop_from_outside_the_shells_settings_stay(self):
        # SIGSTOP from another terminal; the shell takes the terminal back and
        # sets its line editor's modes; then kill -9. The game's flags and
        # cursor are still in force and go; the settings are the shell's now.
        term = self.start_job("fg")
        self.start_game(term)
        game, shell_modes = self.stop_from_outside_and_take_the_shell_back(term)
        os.kill(game, signal.SIGKILL)
        self.assertEqual(self.next_status(), "signaled %d" % signal.SIGKILL)
        term.wait_for(lambda: term.cursor_visible and term.flag_stack == term.flag_stack_before,
                      what="the guardian's undo of flags and cursor", timeout=2)
        # Nothing changes on the terminal once the game's processes are gone.
        term.wait_for(lambda: term.game_processes() == [], what="the game's processes gone")
        self.assertEqual(term.settings_now(), shell_modes, "the shell's settings were replaced")
        self.assertEqual(term.game_processes(), [])

    def test_killed_in_play_the_undo_waits_for_no_one_once_the_shell_is_back(self):
        # kill -9 in play; the shell takes the terminal back before the
        # guardian has looked (held stopped here until then, as a busy
        # machine may hold it): the terminal is the shell's, which is where
        # the game's modes must go. The shell lives on, as a shell does.
        for kind in ("protocol", "plain"):
            with self.subTest(kind=kind):
                term = self.start_job("fg", kind=kind, stay=True)
                self.start_game(term)
                game = self.job_pid(term)
                guardian = self.guardian_of(term, game)
                hold_until_cleanup(self, guardian)
                os.kill(game, signal.SIGKILL)
                self.assertEqual(self.next_status(), "signaled %d" % signal.SIGKILL)
                self.assertEqual(os.tcgetpgrp(term.master), os.getpgid(self.shell_pid(term)))
                os.kill(guardian, signal.SIGCONT)
                term.wait_until_as_found("the guardian's undo with the shell in front",
                                         timeout=2)
                self.assertTrue(wait_until_gone(guardian, 2), "the guardian lives on")
                self.end_shell()
                term.finish()
                self.assertRestored(term)

    def test_killed_in_its_first_milliseconds_the_terminal_is_given_back(self):
        # Leading its session (a terminal ran it, no shell), its death takes
        # the session's terminal with it. Killed the moment raw mode is set,
        # before a guardian that opened the terminal itself would have: on one
        # core the game runs on after the fork until it waits for the
        # terminal's answer, as on a busy machine. (Such a guardian lost the
        # terminal about one kill in twenty here.)
        for attempt in range(60):
            with self.subTest(attempt=attempt):
                term = FakeTerminal(kind=self.kind, in_child=lambda: os.sched_setaffinity(0, {0}))
                try:
                    deadline = time.monotonic() + 5
                    while term.settings_now() == term.settings_before:
                        self.assertLess(time.monotonic(), deadline, "raw mode never came")
                    term.signal(signal.SIGKILL)
                    self.assertEqual(term.process.wait(5), -signal.SIGKILL)
                    term.wait_until_as_found("the terminal as found", timeout=2)
                    term.finish()
                    self.assertRestored(term)
                finally:
                    term.close()

    def test_a_kill_by_the_games_name_leaves_the_guardian_to_its_work(self):
        # killall matches the process name exactly, pidof the name or the
        # program's base name: neither is the guardian's.
        for way in ("killall", "pidof"):
            with self.subTest(way=way):
                term = self.start()
                self.start_game(term)
                guardian = self.guardian_of(term, term.game_pid())
                with open("/proc/%d/comm" % guardian) as comm:
                    self.assertEqual(comm.read().strip(), "quorvel-guard")
                if way == "pidof":
                    found = subprocess.run(["pidof", "quorvel"], capture_output=True, text=True)
                    pids = [int(pid) for pid in found.stdout.split()]
                else:
                    pids = processes_named("quorvel")
                in_this_session = [pid for pid in pids if pid in term.game_processes()]
                self.assertEqual(in_this_session, [term.game_pid()])
                for pid in in_this_session:
                    os.kill(pid, signal.SIGKILL)
                self.assertEqual(term.process.wait(5), -signal.SIGKILL)
                term.wait_until_as_found("the guardian's restore", timeout=1)
                term.finish()
                self.assertRestored(term)


GuardianUnderALauncher = under_a_launcher(Guardian, [
    "test_sigkill_while_suspended_writes_nothing",
    "test_the_game_plays_on_when_its_guardian_dies",
    "test_with_its_guardian_gone_the_game_itself_gives_every_mode_back",
    "test_the_guardian_takes_no_signal_meant_for_the_game",
    "test_a_guardian_far_behind_is_not_fooled_into_undoing",
    "test_under_a_third_program_the_guardian_waits_for_the_shell",
    "test_killed_after_a_stop_from_outside_the_shells_settings_stay",
    "test_killed_in_play_the_undo_waits_for_no_one_once_the_shell_is_back",
])


# ---- Under a program that relays a terminal of its own ----

RELAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "relay.py")


def descendants_of(pid):
    """Every process below `pid`; none once it is gone."""
    try:
        children = children_of(pid)
    except OSError:
        return []
    found = []
    for child in children:
        found += [child] + descendants_of(child)
    return found


def session_of(pid):
    try:
        return os.getsid(pid)
    except ProcessLookupError:
        return None


class GuardianUnderARelay(ShellJobCase):
    """`sudo quorvel`, where sudo (with `use_pty`, Debian's default) runs the
    game on a pseudo-terminal of its own, relays it to the player's terminal,
    and closes it as soon as the process it runs has ended: after a kill -9
    the guardian's undo must be on that pseudo-terminal by then. relay.py
    plays sudo, with its monitor process leading the pseudo-terminal's
    session, or with the game leading it."""

    def relayed(self, monitor):
        return [sys.executable, RELAY] + (["--monitor"] if monitor else []) + [GAME]

    def end_all_below_at_the_end(self, term):
        """However the case ends (a failure, a time-out, a fault that keeps a
        process alive), every process of the relay's own sessions goes with
        it: a guardian apart or a game left behind is no longer below it."""
        self.relayed_sessions = set()

        def end_all():
            self.note_sessions_below(term)
            for entry in os.listdir("/proc"):
                if entry.isdigit() and session_of(int(entry)) in self.relayed_sessions:
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(int(entry), signal.SIGKILL)

        self.addCleanup(end_all)

    def note_sessions_below(self, term):
        own = session_of(term.process.pid)
        for pid in descendants_of(term.process.pid):
            if session_of(pid) not in (None, own):
                self.relayed_sessions.add(session_of(pid))

    def game_and_guardian(self, term):
        """The game, below the relay, and its guardian, in the game's session
        on the relay's pseudo-terminal."""
        deadline = time.monotonic() + 5
        while True:
            below = descendants_of(term.process.pid)
            games = [pid for pid in below if process_name(pid) == "quorvel"]
            if games:
                self.note_sessions_below(term)
                session = session_of(games[0])
                guardians = [pid for pid in processes_named("quorvel-guard")
                             if session_of(pid) == session]
                if guardians:
                    return games[0], guardians[0]
            self.assertLess(time.monotonic(), deadline, "no game and guardian below the relay")
            time.sleep(0.01)

    def account_of_the_relayed(self, term):
        processes = descendants_of(term.process.pid) if term.process.poll() is None else []
        return "below the relay: " + (", ".join(
            "%d %s (%s)" % (pid, process_name(pid), process_state(pid)) for pid in processes)
            or "nothing")

    def start_relayed(self, monitor, **options):
        term = self.start(program=self.relayed(monitor), **options)
        self.end_all_below_at_the_end(term)
        self.account_for(lambda: self.account_of_the_relayed(term))
        return term

    def test_killed_in_play_the_players_terminal_gets_the_whole_undo(self):
        for monitor in (True, False):
            for kind in ("protocol", "plain"):
                with self.subTest(monitor=monitor, kind=kind):
                    term = self.start_relayed(monitor, kind=kind)
                    self.start_game(term)
                    game, guardian = self.game_and_guardian(term)
                    # Where it looked at its parent, it left nothing open.
                    held = [os.readlink("/proc/%d/fd/%s" % (game, fd))
                            for fd in os.listdir("/proc/%d/fd" % game)]
                    self.assertEqual([what for what in held if not what.startswith(
                        ("/dev/pts/", "/dev/tty", "pipe:"))], [])
                    # Found by its name as a player finds it, the guardian not.
                    self.assertEqual(process_name(guardian), "quorvel-guard")
                    self.assertEqual([pid for pid in processes_named("quorvel")
                                      if pid in (game, guardian)], [game])
                    if parent_of(game) != guardian:
                        # A guardian the relay does not wait for may run late,
                        # as on a busy machine: held until the relay is gone.
                        hold_until_cleanup(self, guardian)
                    os.kill(game, signal.SIGKILL)
                    # The relay ends as the game did, and tells it so.
                    self.assertEqual(term.process.wait(5), -signal.SIGKILL)
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(guardian, signal.SIGCONT)
                    self.assertTrue(wait_until_gone(guardian, 2), "the guardian lives on")
                    term.finish()
                    self.assertEqual(term.differences(), [])

    def test_ctrl_z_stops_through_the_relay_and_fg_goes_on(self):
        # As bash runs `sudo quorvel`: the stop reaches the player's shell,
        # which has the terminal as found; `fg` brings play back. Then the
        # game's end, by Escape or by a kill -9, is the relay's.
        for how, end in (("event", "escape"), ("byte", "kill")):
            with self.subTest(how=how, end=end):
                term = self.start_job("fg", program=self.relayed(True))
                self.end_all_below_at_the_end(term)
                self.account_for(lambda: self.account_of_the_relayed(term))
                self.start_game(term)
                game, guardian = self.game_and_guardian(term)
                # Twice: the second stop as whole as the first.
                for cursor in ("X x X", "X X x"):
                    self.suspend_by(term, how)
                    self.assertTrue(wait_stopped(game), "the game is not stopped")
                    self.assertEqual(os.tcgetpgrp(term.master), os.getpgid(term.process.pid))
                    self.command("fg")
                    term.wait_for_setup()
                    term.tap("right")
                    wait_for_grid(term, [cursor, None, None], "a move after fg")
                if end == "escape":
                    term.tap("escape")
                    term.wait_for_screen(PROMPT)
                    term.send("\r")
                    self.assertEqual(self.next_status(), "exited 0")
                else:
                    os.kill(game, signal.SIGKILL)
                    self.assertEqual(self.next_status(), "signaled %d" % signal.SIGKILL)
                self.assertTrue(wait_until_gone(guardian, 2), "the guardian lives on")
                term.finish()
                self.assertEqual(term.differences(), [])

    def test_stopped_from_outside_through_the_relay_the_shell_gets_the_terminal_back(self):
        # `kill -STOP` of the game under `sudo quorvel`: no handler runs, so
        # the guardian, which passes the stop on to the relay by stopping
        # too, gives the terminal back first, while the relay still relays;
        # `fg` sets it up again.
        term = self.start_job("fg", program=self.relayed(True))
        self.end_all_below_at_the_end(term)
        self.account_for(lambda: self.account_of_the_relayed(term))
        self.start_game(term)
        game, guardian = self.game_and_guardian(term)
        os.kill(game, signal.SIGSTOP)
        self.assertEqual(self.next_status(), "stopped %d" % signal.SIGSTOP)
        term.wait_until_as_found("the terminal given back before the relay stopped")
        self.command("fg")
        term.wait_for_setup()
        term.tap("right")
        wait_for_grid(term, ["X x X", None, None], "a move after fg")
        term.tap("escape")
        term.wait_for_screen(PROMPT)
        term.send("\r")
        self.assertEqual(self.next_status(), "exited 0")
        self.assertTrue(wait_until_gone(guardian, 2), "the guardian lives on")
        term.finish()
        self.assertEqual(term.differences(), [])


if __name__ == "__main__":
    unittest.main()
