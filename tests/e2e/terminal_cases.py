"""Bases and helpers of the end-to-end cases: every case bounded in time
and telling what the game did when it fails, the game on a fake terminal,
the game as a shell's job, and an X display of the cases' own."""

import contextlib
import functools
import os
import re
import select
import signal
import subprocess
import sys
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from fake_terminal import (  # noqa: E402
    CLEAR,
    GAME,
    PROMPT,
    FakeTerminal,
    process_state,
    wait_stopped,
)
from game_screens import HELP_HEAD, cursor_of, grid  # noqa: E402


JOB_CONTROL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "job_control.py")


def wait_for_grid(term, rows, what, timeout=5.0):
    """Until the grid shows `rows` (None: any row)."""

    def shown():
        current = grid(term.screen(term.output))
        return current is not None and all(r is None or r == c for r, c in zip(rows, current))

    term.wait_for(shown, timeout, what)


def cursor_moves(term):
    """How often the cursor changed cell over all the game screens shown."""
    shown = [cursor_of(grid(term.screen(CLEAR + painted)))
             for painted in term.text().split(CLEAR)[1:]]
    cells = [cell for cell in shown if cell is not None]
    return sum(1 for a, b in zip(cells, cells[1:]) if a != b)


def keys_down(term):
    """The keys quorvel-keys shows down."""
    return re.findall(r"  DOWN  (.+)", term.screen(term.output))


def prose(size):
    """`size` bytes of pasted prose: words, spaces, punctuation and line ends.
    An odd number of spaces: played as keys, they would leave a cross
    toggled."""
    text = ("Switch the lights, then hold Shift. It is only a game; "
            "a paste is no key at all.\n") * (size // 60 + 1)
    text = text[:size]
    if text.count(" ") % 2 == 0:
        text = text[:-1] + ("x" if text.endswith(" ") else " ")
    return text


def wait_until_gone(pid, timeout):
    """True once the process has ended (a zombie counts as ended)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process_state(pid) in (None, "Z", "X"):
            return True
        time.sleep(0.01)
    return False


def children_of(pid):
    """The children of a process, zombies included."""
    with open("/proc/%d/task/%d/children" % (pid, pid)) as children:
        return [int(child) for child in children.read().split()]


def hold_until_cleanup(case, pid):
    """Stops a process, and continues it at the case's end at the latest."""

    def let_go():
        try:
            os.kill(pid, signal.SIGCONT)
        except ProcessLookupError:
            pass

    os.kill(pid, signal.SIGSTOP)
    case.addCleanup(let_go)
    case.assertTrue(wait_stopped(pid), "process %d was not held" % pid)


# No case takes half this long; one that does is stuck, and fails at once
# rather than holding the suite up.
CASE_TIMEOUT_S = 60


class BoundedCase(unittest.TestCase):
    """Every case fails after CASE_TIMEOUT_S, wherever it waits; and a
    failure says what the programs it ran did (see `accounts`)."""

    def setUp(self):
        def out_of_time(number, frame):
            raise AssertionError("the case ran for over %d s" % CASE_TIMEOUT_S)

        previous = signal.signal(signal.SIGALRM, out_of_time)
        signal.alarm(CASE_TIMEOUT_S)
        self.addCleanup(signal.signal, signal.SIGALRM, previous)
        self.addCleanup(signal.alarm, 0)

    # Each takes no argument and tells, in a few lines, what one program of
    # the case did so far (FakeTerminal.account): added as the case starts
    # them, and told with any failure, before the clean-ups end them.
    accounts = ()

    def account_for(self, tell):
        self.accounts = list(self.accounts) + [tell]

    def run_to_the_end(self, arguments, **options):
        """subprocess.run, its outcome told with a failure."""
        run = subprocess.run(arguments, **options)
        self.account_for(lambda: "%r: status %d, standard output %r, standard error %r" % (
            run.args, run.returncode, run.stdout, run.stderr))
        return run

    @contextlib.contextmanager
    def failures_told_with_accounts(self):
        """A failure inside gets, as notes, the accounts of the programs
        started inside."""
        first = len(self.accounts)
        try:
            yield
        except unittest.SkipTest:
            raise
        except Exception as failure:
            if not getattr(failure, "accounts_told", False):
                failure.accounts_told = True
                for number, tell in enumerate(self.accounts[first:], 1):
                    try:
                        told = tell()
                    except Exception as error:  # the account must not hide the failure
                        told = "(no account: %r)" % error
                    failure.add_note("---- what program %d of the case did ----\n%s" % (number, told))
            raise

    @contextlib.contextmanager
    def subTest(self, *arguments, **parameters):
        with super().subTest(*arguments, **parameters), self.failures_told_with_accounts():
            yield

    def run(self, result=None):
        method = getattr(self, self._testMethodName)

        @functools.wraps(method)
        def told():
            with self.failures_told_with_accounts():
                method()

        setattr(self, self._testMethodName, told)
        try:
            return super().run(result)
        finally:
            delattr(self, self._testMethodName)


class TerminalCase(BoundedCase):
    kind = "protocol"

    def start(self, **options):
        term = FakeTerminal(kind=options.pop("kind", self.kind), **options)
        self.addCleanup(term.close)
        self.account_for(term.account)
        return term

    def start_game(self, term):
        """From the level screen into the game at level 0."""
        term.wait_for_screen(term.level_screen_easy())
        term.wait_for_setup()
        term.tap("space")
        term.wait_for_screen(HELP_HEAD)

    def leave_with_escape(self, term, enter=True):
        term.tap("escape")
        term.wait_for_screen(PROMPT)
        if enter:
            term.send("\r")
        return term.finish()

    def assertRestored(self, term):
        self.assertEqual(term.restored(), [])

    def assert_prompt_waits_for_a_fresh_enter(self, term):
        """At the end prompt: nothing left over from play ends it, Enter does,
        with status 0 and the terminal as found."""
        term.wait_for_screen(PROMPT)
        time.sleep(0.4)
        self.assertIsNone(term.process.poll(), "the prompt ended without a fresh Enter")
        term.send("\r")
        self.assertEqual(term.finish(), 0)
        self.assertRestored(term)

    def stall_the_terminal(self, term):
        """The terminal stops reading while keys keep coming: each answered
        with a repaint, they fill its buffer until the game waits for room,
        and has waited for 0.3 s."""
        term.paused = True
        typing = threading.Event()

        def type_until_stalled():
            while not typing.is_set():
                term.send("\x1b[C\x1b[1;1:3C")
                time.sleep(0.005)

        typist = threading.Thread(target=type_until_stalled, daemon=True)
        typist.start()
        self.addCleanup(typing.set)
        waiting_since = None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if process_state(term.game_pid()) == "S":
                waiting_since = waiting_since or time.monotonic()
                if time.monotonic() - waiting_since > 0.3:
                    break
            else:
                waiting_since = None
            time.sleep(0.01)
        typing.set()
        self.assertIsNotNone(waiting_since, "the game never waited for the terminal")

    def assert_interrupted_by(self, keys):
        """Typing `keys` in play ends the game as an interrupt, terminal restored."""
        term = self.start()
        self.start_game(term)
        term.send(keys)
        self.assertEqual(term.finish(), -signal.SIGINT)
        self.assertRestored(term)

    def assert_the_game_gives_back_and_dies(self, term, number):
        """`number` ends the game, which gives the terminal back itself: after
        its pop it asks for a reply, which the guardian's restore never does."""
        queries = term.queries
        term.signal(number)
        self.assertEqual(term.finish(), -number)
        self.assertGreater(term.queries, queries, "no reply asked for: not the game's own restore")
        self.assertRestored(term)

    def assert_nothing_left_for_the_shell(self, term):
        """After the game: no late reply waits to be typed into the shell, and
        the terminal is as found."""
        time.sleep(0.3)
        self.assertEqual(term.input_left(), b"")
        self.assertRestored(term)

    def assert_ends_cleanly(self, term):
        """Escape, then Enter at the prompt: status 0, the terminal as found."""
        self.assertEqual(self.leave_with_escape(term), 0)
        self.assertRestored(term)


class ShellJobCase(TerminalCase):
    """The game as a job of a shell (job_control.py plays the shell), in the
    shell's session but not its group, so the game's group is not orphaned
    and a stop can be continued. The shell leads its session (xterm), or,
    where `shell_leads_its_session` is False, runs in a group of its own
    below a leader that is no shell (kitty's launcher, sudo)."""

    shell_leads_its_session = True

    def start(self, **options):
        if not self.shell_leads_its_session and not getattr(self, "starting_a_job", False):
            self.skipTest("no shell in this case, so nothing for the shell's place to change")
        return super().start(**options)

    def start_job(self, how, program=None, stay=False, slow_shell=False, **options):
        commands_read, self.commands = os.pipe()
        self.status, status_write = os.pipe()
        self.starting_a_job = True
        term = self.start(
            program=[sys.executable, JOB_CONTROL, how] + (["--stay"] if stay else [])
            + (["--slow"] if slow_shell else [])
            + ([] if self.shell_leads_its_session else ["--under-a-launcher"])
            + [str(commands_read), str(status_write)] + (program or [GAME]),
            pass_fds=(commands_read, status_write),
            **options,
        )
        self.starting_a_job = False
        os.close(commands_read)
        os.close(status_write)
        self.addCleanup(os.close, self.commands)
        self.addCleanup(os.close, self.status)
        self.statuses = b""
        self.statuses_taken = []
        self.account_for(self.shell_account)
        return term

    def shell_account(self):
        """The job's changes of state the shell told, taken or not."""
        while select.select([self.status], [], [], 0)[0]:
            data = os.read(self.status, 100)
            if not data:
                break
            self.statuses += data
        return "the shell told: %r, and %r not taken yet" % (self.statuses_taken, self.statuses)

    def command(self, line):
        os.write(self.commands, (line + "\n").encode())

    def end_shell(self):
        """A shell started with stay=True leaves once its commands end."""
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, self.commands)
        os.close(null)

    def next_status(self, timeout=5.0):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.statuses:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.status], [], [], max(left, 0))
            if not ready:
                self.fail("the job did not change state in %.0f s" % timeout)
            self.statuses += os.read(self.status, 100)
        line, self.statuses = self.statuses.split(b"\n", 1)
        self.statuses_taken.append(line.decode())
        return line.decode()

    def shell_pid(self, term):
        if self.shell_leads_its_session:
            return term.process.pid
        deadline = time.monotonic() + 5
        while not children_of(term.process.pid):
            self.assertLess(time.monotonic(), deadline, "the launcher started no shell")
            time.sleep(0.01)
        return children_of(term.process.pid)[0]

    def job_pid(self, term):
        """The job's first process, the game itself unless a program was given."""
        return children_of(self.shell_pid(term))[0]

    def stop_from_outside_and_take_the_shell_back(self, term):
        """SIGSTOP from another terminal: the shell sees the job stopped,
        takes the terminal back and sets its line editor's modes. Returns the
        game and those modes, as the terminal reports them."""
        game = self.job_pid(term)
        os.kill(game, signal.SIGSTOP)
        self.assertEqual(self.next_status(), "stopped %d" % signal.SIGSTOP)
        shell_modes = list(term.settings_before)
        shell_modes[3] &= ~(termios.ICANON | termios.ECHO)
        shell_modes[6] = list(shell_modes[6])
        shell_modes[6][termios.VMIN] = 1
        termios.tcsetattr(term.slave, termios.TCSANOW, shell_modes)
        return game, term.settings_now()

    def suspend_by(self, term, how):
        """Ctrl+Z as the terminal sends it, or SIGTSTP from outside: the game
        gives the terminal back and stops, and the shell sees it stopped."""
        if how == "event":
            term.send("\x1b[122;5u")
        elif how == "byte":
            term.send("\x1a")
        else:
            os.kill(self.job_pid(term), signal.SIGTSTP)
        # A shell sees a stop, whichever stop signal it was.
        self.assertIn(self.next_status(), ["stopped %d" % signal.SIGTSTP,
                                           "stopped %d" % signal.SIGSTOP])
        term.wait_until_as_found("the restore before the stop")


# The shell below a session leader that is no shell: kitty 0.26 (`--hold`)
# starts bash under a kitty process that leads the session, and sudo with
# `use_pty` (Debian's default) leads the session of a terminal of its own for
# `sudo -s` and `sudo -i`. Each case that runs the game under a shell runs
# again so; the cases without a shell have nothing to run again and are left
# out, rather than reported as skipped.
def under_a_launcher(suite, cases_with_a_shell):
    body = {"shell_leads_its_session": False}
    for name in dir(suite):
        if name.startswith("test_") and name not in cases_with_a_shell:
            body[name] = None
    return type(suite.__name__ + "UnderALauncher", (suite,), body)


class VirtualDisplay:
    """An X server of the tests' own (Xvfb), with terminal windows to give
    the focus to; keys go in through XTEST (xdotool), as a player's do."""

    def __init__(self):
        deadline = time.monotonic() + 10
        for number in range(87, 120):
            if os.path.exists("/tmp/.X11-unix/X%d" % number) or os.path.exists(
                    "/tmp/.X%d-lock" % number):
                continue
            self.display = ":%d" % number
            self.server = subprocess.Popen(
                ["Xvfb", self.display, "-screen", "0", "800x600x24", "-nolisten", "tcp",
                 "-noreset"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            while not os.path.exists("/tmp/.X11-unix/X%d" % number):
                if time.monotonic() > deadline or self.server.poll() is not None:
                    break
                time.sleep(0.05)
            else:
                break
            # A server in another root (a chroot, a container) holds the
            # display by its abstract socket, with no file in our /tmp.
            if self.server.poll() is None:
                self.server.kill()
            self.server.wait()
        else:
            raise unittest.SkipTest("Xvfb did not start")
        self.windows = []

    def env(self, **more):
        return dict(os.environ, DISPLAY=self.display, **more)

    def xdotool(self, *arguments):
        return subprocess.run(["xdotool", *arguments], env=self.env(), capture_output=True,
                              text=True, timeout=10).stdout

    def new_window(self):
        """A terminal window (an idle xterm) for the game's terminal to be."""
        title = "quorvel-test-%d" % len(self.windows)
        # Side by side, so that the pointer can be over one and not another.
        place = "40x10+%d+%d" % (len(self.windows) % 3 * 260, len(self.windows) // 3 * 200)
        window = subprocess.Popen(["xterm", "-title", title, "-geometry", place, "-e", "sleep",
                                   "600"], env=self.env(),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.windows.append(window)
        found = self.xdotool("search", "--sync", "--name", title).split()
        return found[0]

    def focus(self, window):
        self.xdotool("windowfocus", "--sync", window)

    def pointer_root(self):
        """X's focus at PointerRoot, as with no window manager (startx
        xterm, a kiosk): the keys go to the window under the pointer."""
        import ctypes
        xlib = ctypes.CDLL("libX11.so.6")
        xlib.XOpenDisplay.restype = ctypes.c_void_p
        xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        xlib.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                        ctypes.c_ulong]
        xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        connection = xlib.XOpenDisplay(self.display.encode())
        pointer_root = 1
        xlib.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_ulong),
                                        ctypes.POINTER(ctypes.c_int)]
        xlib.XSetInputFocus(connection, pointer_root, pointer_root, 0)
        xlib.XSync(connection, 0)
        focus, revert = ctypes.c_ulong(), ctypes.c_int()
        xlib.XGetInputFocus(connection, ctypes.byref(focus), ctypes.byref(revert))
        xlib.XCloseDisplay(connection)
        if focus.value != pointer_root:
            raise AssertionError("the focus is 0x%x, not PointerRoot" % focus.value)

    def env_without_xkb(self, folder, **more):
        """The environment of a game that finds no libxcb-xkb: a library of
        that name without its functions (libxcb itself) comes first."""
        import ctypes
        ctypes.CDLL("libxcb.so.1")
        with open("/proc/self/maps") as maps:
            found = [line.split()[-1] for line in maps if "/libxcb.so.1" in line]
        os.symlink(found[0], os.path.join(folder, "libxcb-xkb.so.1"))
        return self.env(LD_LIBRARY_PATH=folder, **more)

    def own_window(self, window, pid):
        """Marks `window` as owned by process `pid` (_NET_WM_PID), as a
        terminal's window is owned by the terminal: the stand-in for the
        process that holds the other side of the game's terminal."""
        import ctypes
        xlib = ctypes.CDLL("libX11.so.6")
        xlib.XOpenDisplay.restype = ctypes.c_void_p
        xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        xlib.XInternAtom.restype = ctypes.c_ulong
        xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        xlib.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                         ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                         ctypes.c_void_p, ctypes.c_int]
        xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        connection = xlib.XOpenDisplay(self.display.encode())
        cardinal = 6
        replace = 0
        value = ctypes.c_long(pid)  # format 32 is a long in Xlib
        xlib.XChangeProperty(connection, int(window, 0),
                             xlib.XInternAtom(connection, b"_NET_WM_PID", 0), cardinal, 32,
                             replace, ctypes.byref(value), 1)
        xlib.XSync(connection, 0)
        xlib.XCloseDisplay(connection)

    def close(self):
        for window in self.windows:
            window.kill()
            window.wait()
        self.server.terminate()
        self.server.wait()
