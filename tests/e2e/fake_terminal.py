"""A terminal for end-to-end tests: runs the real game on a pseudo-terminal,
answers its queries as a chosen kind of terminal would, types keys, and keeps
track of what the game asked of the terminal (keyboard mode, cursor)."""

import fcntl
import os
import re
import select
import signal
import struct
import subprocess
import sys
import termios
import threading
import time

# The game's texts and the reader of its screens, shared with the tools.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from game_screens import (  # noqa: E402
    BANNER,
    HELP,
    LEVEL_NAMES,
    LEVEL_PROMPT,
    STAND_IN_BANNER,
    TITLE,
)
from game_screens import PROMPT as END_PROMPT  # noqa: E402

CLEAR = b"\x1b[H\x1b[2J\x1b[3J"

# What the game may ask of the terminal, and how this one answers.
_CONTROL = re.compile(
    rb"\x1b\[\?u|\x1b\[c|\x1b\[>0?q|\x1b\[>(\d+)u|\x1b\[<(\d*)u|\x1b\[=(\d+);(\d+)u|\x1b\[\?(25|2026|1004|2004)([hl])"
)

# Key events of the keyboard protocol with flags 11.
PROTOCOL_KEYS = {
    "escape": ("\x1b[27u", "\x1b[27;1:3u"),
    "space": ("\x1b[32u", "\x1b[32;1:3u"),
    "tab": ("\x1b[9u", "\x1b[9;1:3u"),
    "enter": ("\x1b[13u", "\x1b[13;1:3u"),
    "up": ("\x1b[A", "\x1b[1;1:3A"),
    "down": ("\x1b[B", "\x1b[1;1:3B"),
    "right": ("\x1b[C", "\x1b[1;1:3C"),
    "left": ("\x1b[D", "\x1b[1;1:3D"),
    "lshift": ("\x1b[57441;2u", "\x1b[57441;1:3u"),
    "rshift": ("\x1b[57447;2u", "\x1b[57447;1:3u"),
}

# The bytes a plain terminal sends for a press.
PLAIN_KEYS = {
    "escape": "\x1b",
    "space": " ",
    "tab": "\t",
    "enter": "\r",
    "up": "\x1b[A",
    "down": "\x1b[B",
    "right": "\x1b[C",
    "left": "\x1bOD",
    "shifttab": "\x1b[Z",
}

GAME = os.environ.get("QUORVEL_BINARY", os.path.join(os.getcwd(), "quorvel"))
KEYS_TOOL = os.environ.get("QUORVEL_KEYS_BINARY", os.path.join(os.path.dirname(GAME), "quorvel-keys"))


def plain_environment(**more):
    """The tests' own environment for the game, without an X display and
    outside any multiplexer the tests may run in, plus `more`."""
    env = {name: value for name, value in os.environ.items()
           if name not in ("DISPLAY", "WINDOWID", "TMUX", "STY")}
    if env.get("TERM", "").startswith(("screen", "tmux")):
        env["TERM"] = "xterm-256color"
    env.update(more)
    return env


# What a terminal resets before it starts its program, whatever it was itself
# started with: the tests may run under nohup, or as a background job of a
# script, where SIGINT and SIGQUIT come ignored.
SIGNALS_A_TERMINAL_RESETS = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM,
                             signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU)


def controlling(tty_name):
    """For preexec_fn: a new session whose controlling terminal is tty_name,
    with the signals a terminal gives its program."""

    def make_controlling():
        for number in SIGNALS_A_TERMINAL_RESETS:
            signal.signal(number, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_SETMASK, [])
        os.setsid()
        fd = os.open(tty_name, os.O_RDWR)
        fcntl.ioctl(fd, termios.TIOCSCTTY, 0)
        os.close(fd)

    return make_controlling


class FakeTerminal:
    """kind: "protocol" answers the keyboard protocol query, "plain" answers
    only the device attributes query, "silent" answers nothing.

    reply_delay: seconds before the replies to a query are sent.
    first_reply_delay: the same for the replies to the game's first read
    queries (its question at start) alone, where not None; "held": they wait
    for `send_held_answer`.
    accepted_flags: the protocol flags the terminal takes from a push (one
    without 2 reports no event types, so it sends no releases).
    found_flags: flags already in force when the game starts, left by an
    earlier program.
    in_child: called in the game's process before it starts (limits, closed
    descriptors).
    on_query: called with the terminal as each query arrives, before its
    answer goes.
    bracketed_paste: the terminal can bracket pastes (most can; the Linux
    console before 5.9 and some older terminals cannot).
    env: the game's environment; by default the tests' own without an X
    display, so that no X keyboard is read unless a test asks for one.
    xtversion: the name and version this terminal gives when asked for them
    (XTVERSION, "\x1b[>0q"), as tmux does ("tmux 3.3a") and xterm
    ("XTerm(379)"); None: it does not answer that question."""

    def __init__(self, kind="protocol", stdin=None, stdout=None, program=None, reply_delay=0,
                 accepted_flags=0xFFFF, found_flags=None, in_child=None, pass_fds=(), env=None,
                 on_query=None, bracketed_paste=True, first_reply_delay=None, xtversion=None):
        self.kind = kind
        self.xtversion = xtversion
        self.xtversion_queries = 0
        self.reply_delay = reply_delay
        self.first_reply_delay = first_reply_delay
        self.answered = False
        self.held_answer = None
        self.accepted_flags = accepted_flags
        self.master, self.slave = os.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        self.settings_before = termios.tcgetattr(self.slave)
        self.output = b""
        self.scanned = 0
        self.stderr_seen = b""
        self.marker = None
        self.markers_sent = 0
        self.flag_stack = [0] if found_flags is None else [0, found_flags]
        self.flag_stack_before = list(self.flag_stack)
        self.pushes = 0
        self.pops = 0
        self.queries = 0
        self.cursor_visible = True
        self.sync_open = False
        self.focus_reports = False
        self.focus_reports_asked = 0  # times turned on: only where X is read
        self.can_bracket_pastes = bracketed_paste
        self.brackets_pastes = False
        self.on_pop = None
        self.on_query = on_query
        self.query_times = []  # when each query was read, from the start
        self.longest_hold_up = (0.0, 0.0)  # the reader's longest time away, and since when
        self.paused = False
        self.lock = threading.Condition()
        self.stopping = False
        make_controlling = controlling(os.ttyname(self.slave))

        def prepare_child():
            make_controlling()
            if in_child:
                in_child()

        if env is None:
            env = plain_environment()
        # Left Shift is read from the protocol's releases or from X; elsewhere
        # the banner names its stand-in.
        self.stand_in = (kind != "protocol" or not accepted_flags & 2) and "DISPLAY" not in env
        self.process = subprocess.Popen(
            program if isinstance(program, list) else [program or GAME],
            env=env,
            stdin=stdin if stdin is not None else self.slave,
            stdout=stdout if stdout is not None else self.slave,
            stderr=subprocess.PIPE,
            preexec_fn=prepare_child,
            close_fds=True,
            pass_fds=pass_fds,
        )
        self.started = time.monotonic()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def level_screen(self, level):
        """The level screen with `level` selected as this terminal shows it."""
        return level_screen(level, STAND_IN_BANNER if self.stand_in else BANNER)

    def level_screen_easy(self):
        """The level screen at level 0 as this terminal shows it."""
        return self.level_screen(0)

    # ---- the terminal's side ----

    def _read(self):
        last_look = time.monotonic()
        while not self.stopping:
            # How long this terminal itself was held up: a busy machine can
            # keep it from reading, and from answering, for a while.
            now = time.monotonic()
            if now - last_look > self.longest_hold_up[0]:
                self.longest_hold_up = (now - last_look, last_look - self.started)
            last_look = now
            if self.paused:
                time.sleep(0.01)
                continue
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            try:
                data = os.read(self.master, 65536)
            except OSError:
                return
            with self.lock:
                self.output += data
                self._take_marker()
                self._answer()
                self.lock.notify_all()

    def _take_marker(self):
        """Takes the marker of `take_everything_written` out of the output."""
        if self.marker is None:
            return
        at = self.output.find(self.marker)
        if at < 0:
            return
        self.output = self.output[:at] + self.output[at + len(self.marker):]
        if self.scanned > at:
            self.scanned = max(at, self.scanned - len(self.marker))
        self.marker = None

    def _answer(self):
        replies = []
        self._scan(replies)
        if not replies:
            return
        delay = self.reply_delay
        if self.first_reply_delay is not None and not self.answered:
            delay = self.first_reply_delay
        self.answered = True
        if delay == "held":
            self.held_answer = "".join(replies)
        elif delay:
            threading.Timer(delay, self.send, ["".join(replies)]).start()
        else:
            self.send("".join(replies))

    def _scan(self, replies):
        while True:
            match = _CONTROL.search(self.output, self.scanned)
            if not match:
                # Keep a possible partial sequence for the next read.
                tail = self.output.rfind(b"\x1b", self.scanned)
                if tail >= 0 and len(self.output) - tail < 16:
                    self.scanned = tail
                else:
                    self.scanned = len(self.output)
                return
            self.scanned = match.end()
            text = match.group(0)
            if text in (b"\x1b[>q", b"\x1b[>0q"):
                self.xtversion_queries += 1
                if self.xtversion is not None and self.kind != "silent":
                    replies.append("\x1bP>|%s\x1b\\" % self.xtversion)
            elif text == b"\x1b[?u":
                if self.kind == "protocol":
                    replies.append("\x1b[?%du" % self.flag_stack[-1])
            elif text == b"\x1b[c":
                self.queries += 1
                self.query_times.append(round(time.monotonic() - self.started, 3))
                if self.on_query:
                    self.on_query(self)
                if self.kind != "silent":
                    replies.append("\x1b[?62;22c")
            elif match.group(1) is not None:
                self.flag_stack.append(int(match.group(1)) & self.accepted_flags)
                self.pushes += 1
            elif text.startswith(b"\x1b[<"):
                count = int(match.group(2) or b"1")
                self.pops += count
                for _ in range(count):
                    if len(self.flag_stack) > 1:
                        self.flag_stack.pop()
                    else:
                        self.flag_stack[0] = 0
                if self.on_pop:
                    self.send(self.on_pop)
                    self.on_pop = None
            elif match.group(3) is not None:
                self.flag_stack[-1] = int(match.group(3))
            elif match.group(5) == b"25":
                self.cursor_visible = match.group(6) == b"h"
            elif match.group(5) == b"2026":
                self.sync_open = match.group(6) == b"h"
            elif match.group(5) == b"1004":
                self.focus_reports = match.group(6) == b"h"
                self.focus_reports_asked += self.focus_reports
            elif match.group(5) == b"2004" and self.can_bracket_pastes:
                self.brackets_pastes = match.group(6) == b"h"

    def send_held_answer(self):
        """Sends the answer held back (first_reply_delay="held"); returns it."""
        with self.lock:
            answer, self.held_answer = self.held_answer, None
        assert answer is not None, "no answer held back"
        self.send(answer)
        return answer

    def send(self, text):
        os.write(self.master, text.encode("latin-1") if isinstance(text, str) else text)

    # ---- the player's side ----

    def press(self, key):
        self.send(PROTOCOL_KEYS[key][0] if self.protocol_on() else PLAIN_KEYS[key])

    def release(self, key):
        assert self.protocol_on(), "a plain terminal sends no releases"
        self.send(PROTOCOL_KEYS[key][1])

    def tap(self, key, hold=0.03, after=0.03):
        """Press and release as a player would, with time between."""
        if self.protocol_on():
            self.send(PROTOCOL_KEYS[key][0])
            time.sleep(hold)
            # A terminal reports the release only while the mode is still on.
            if self.releases_on():
                self.send(PROTOCOL_KEYS[key][1])
        else:
            self.send(PLAIN_KEYS[key])
        time.sleep(after)

    def paste(self, text, ended=True):
        """As a middle click pastes: the text in one write, bracketed while
        the game has asked for that. Not `ended`: the end marker is lost (a
        relay that dropped bytes, a terminal killed mid-paste)."""
        with self.lock:
            bracketed = self.brackets_pastes
        data = text.encode() if isinstance(text, str) else text
        data = b"\x1b[200~" + data + (b"\x1b[201~" if ended else b"") if bracketed else data
        while data:
            data = data[os.write(self.master, data):]

    def deliver(self, timeline):
        """Writes a timeline of (seconds from now, bytes) as a terminal and
        a link deliver it: each entry one write at its time. Returns how much
        later than planned, at most, a write came after the one before it: a
        busy machine can hold this typist up, and a timeline played late is
        another timeline (a gap in autorepeat is a release and a new press).
        A process of its own plays it, so that nothing here (the reader, the
        interpreter's lock) holds it up, at a real-time priority where the
        machine allows one: a keyboard's keys are not late for a busy game."""
        report, told = os.pipe()
        typist = os.fork()
        if typist == 0:
            try:
                os.close(report)
                try:
                    os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
                except OSError:
                    pass
                os.write(told, repr(self._play(timeline)).encode())
            finally:
                os._exit(0)
        os.close(told)
        try:
            answer = b""
            while True:
                data = os.read(report, 64)
                if not data:
                    break
                answer += data
        finally:
            os.close(report)
            os.waitpid(typist, 0)
        if not answer:
            raise AssertionError("the typist ended without playing the timeline")
        return float(answer)

    def _play(self, timeline):
        begun = time.monotonic()
        late = 0.0
        previous = None
        for at, data in timeline:
            left = begun + at - time.monotonic()
            if left > 0:
                time.sleep(left)
            now = time.monotonic() - begun
            self.send(data)
            if previous is not None:
                late = max(late, (now - previous[1]) - (at - previous[0]))
            previous = (at, now)
        return late

    def protocol_on(self):
        with self.lock:
            return self.flag_stack[-1] != 0

    def releases_on(self):
        with self.lock:
            return self.flag_stack[-1] & 2 != 0

    # ---- what the player sees ----

    def text(self):
        with self.lock:
            return self.output

    def screen(self, source=None):
        """The text since the last clear, as the game wrote it."""
        data = self.text() if source is None else source
        data = data[data.rfind(CLEAR) + len(CLEAR):] if CLEAR in data else data
        data = _CONTROL.sub(b"", data)
        return data.replace(b"\r\n", b"\n").decode("latin-1")

    def wait_for(self, predicate, timeout=5.0, what="the condition"):
        deadline = time.monotonic() + timeout
        with self.lock:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        "timed out waiting for %s; screen:\n%r" % (what, self.screen(self.output))
                    )
                self.lock.wait(min(left, 0.05))

    def wait_until_as_found(self, what, timeout=5.0):
        """Until the terminal is as it was found (the game may still run)."""
        try:
            self.wait_for(lambda: self.differences() == [], timeout, what)
        except AssertionError as failure:
            raise AssertionError("%s\nstill different: %s" % (failure, self.differences())) from None

    def take_everything_written(self, timeout=5.0):
        """Until the terminal has read all that was written to it so far. A
        pseudo-terminal passes written bytes on a moment later, so what the
        game wrote just before it stopped or ended may still be on its way;
        a marker written now, behind them, comes through last."""
        if self.master is None or self.paused:
            return  # hung up, or not reading on purpose
        self.markers_sent += 1
        with self.lock:
            # No program of the game's writes a zero byte.
            self.marker = b"\0all written %d\0" % self.markers_sent
        # A descriptor of its own, not to make the game's own non-blocking.
        writer = os.open(os.ttyname(self.slave), os.O_WRONLY | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            left = self.marker
            deadline = time.monotonic() + timeout
            while left:
                try:
                    left = left[os.write(writer, left):]
                except BlockingIOError:  # the reader makes room
                    if time.monotonic() > deadline:
                        raise AssertionError("no room on the terminal for the marker") from None
                    time.sleep(0.01)
        finally:
            os.close(writer)
        self.wait_for(lambda: self.marker is None, timeout, "what was written to come through")

    def wait_for_screen(self, text, timeout=5.0):
        self.wait_for(lambda: text in self.screen(self.output), timeout, repr(text))

    def wait_for_setup(self, timeout=5.0):
        """Until play is set up: the cursor hidden (and the protocol pushed)."""
        want_push = self.kind == "protocol"
        self.wait_for(
            lambda: not self.cursor_visible
            and (len(self.flag_stack) > len(self.flag_stack_before)) == want_push,
            timeout,
            "the terminal to be set up",
        )

    def finish(self, timeout=5.0):
        """Waits for the game to end; returns its exit status (negative: the
        signal that ended it)."""
        try:
            status = self.process.wait(timeout)
            self.take_everything_written()
        finally:
            self.stopping = True
            self.reader.join()
        return status

    def stderr(self):
        return (self.stderr_seen + self.process.stderr.read()).decode()

    def stderr_so_far(self):
        """What the game wrote on standard error until now, without waiting
        for its end."""
        descriptor = self.process.stderr.fileno()
        os.set_blocking(descriptor, False)
        try:
            while True:
                data = os.read(descriptor, 65536)
                if not data:
                    break
                self.stderr_seen += data
        except BlockingIOError:
            pass
        finally:
            os.set_blocking(descriptor, True)
        return self.stderr_seen.decode(errors="replace")

    def account(self):
        """What the game did, for a failure's message: how it ended or what
        its processes are doing, its standard error, the terminal as it is
        now and the last screen, so that a fault can be told from a slow
        machine."""
        lines = ["started %.2f s ago as %r" % (time.monotonic() - self.started, self.process.args)]
        status = self.process.poll()
        if status is None:
            lines.append("still running")
        elif status < 0:
            lines.append("ended by %s" % signal.Signals(-status).name)
        else:
            lines.append("exited with status %d" % status)
        processes = [self.process.pid] + [pid for pid in self.game_processes()
                                          if pid != self.process.pid]
        lines.append("processes: " + (", ".join(
            "%d %s (%s)" % (pid, process_name(pid), process_state(pid)) for pid in processes
            if process_state(pid) is not None) or "none left"))
        lines.append("standard error: %r" % self.stderr_so_far())
        if self.master is not None:
            lines.append("foreground group of the terminal: %d" % os.tcgetpgrp(self.master))
        settings = self.settings_now()
        lines.append("terminal: %s%s%s; %d bytes typed and not read; keyboard flags %r, %d "
                     "pushes, %d pops, %d queries; cursor %s" % (
                         "line mode" if settings[3] & termios.ICANON else "raw",
                         ", echo" if settings[3] & termios.ECHO else "",
                         ", signals" if settings[3] & termios.ISIG else "",
                         unread_bytes(self.slave), self.flag_stack, self.pushes, self.pops,
                         self.queries, "shown" if self.cursor_visible else "hidden"))
        lines.append("queries read at %r s, answered %s; this terminal was held up from "
                     "reading for %.3f s at most (from %.3f s), beyond its 0.05 s looks" % (
                         self.query_times,
                         ("after %.3f s" % self.reply_delay if self.reply_delay else "at once")
                         + ("; the first %s" % ("held back" if self.first_reply_delay == "held"
                                                else "after %.3f s" % self.first_reply_delay)
                            if self.first_reply_delay is not None else ""),
                         max(self.longest_hold_up[0] - 0.05, 0), self.longest_hold_up[1]))
        with self.lock:
            output = self.output
        lines.append("last screen:\n" + self.screen(output))
        lines.append("last bytes written: %r" % output[-200:])
        return "\n".join(lines)

    def settings_now(self):
        if self.master is None:
            return self.settings_at_hang_up
        return termios.tcgetattr(self.slave)

    def restored(self):
        """What differs from the terminal as it was found, the game's
        processes gone; empty if nothing."""
        problems = self.differences()
        deadline = time.monotonic() + 5
        while self.game_processes() and time.monotonic() < deadline:
            time.sleep(0.01)
        if self.game_processes():
            problems.append("processes of the game left: %r" % self.game_processes())
        return problems

    def differences(self):
        """What differs on the terminal from how it was found."""
        problems = []
        if self.settings_now() != self.settings_before:
            problems.append("terminal settings differ")
        if self.flag_stack != self.flag_stack_before:
            problems.append("keyboard mode left at %r" % self.flag_stack)
        if not self.cursor_visible:
            problems.append("cursor left hidden")
        if self.sync_open:
            problems.append("synchronized output left open")
        if self.focus_reports:
            problems.append("focus reports left on")
        if self.brackets_pastes:
            problems.append("bracketed paste left on")
        # A pop more than the pushes takes another program's flags away, but
        # on a terminal found with none it only resets none: a push that a
        # kill cut short may be popped there.
        if self.pops < self.pushes or (self.pops > self.pushes and self.flag_stack_before != [0]):
            problems.append("%d pops for %d pushes" % (self.pops, self.pushes))
        return problems

    def game_processes(self):
        """The game's processes still alive in the terminal's session."""
        programs = {os.path.realpath(GAME), os.path.realpath(KEYS_TOOL)}
        return [pid for pid, exe in self._session() if exe in programs]

    def session_members(self):
        """Every process still alive in the terminal's session but the one
        started here."""
        return [pid for pid, _ in self._session() if pid != self.process.pid]

    def _session(self):
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
                exe = os.path.realpath("/proc/%s/exe" % entry)
            except OSError:
                continue
            # Field 6 of stat is the session; a zombie (Z) is gone but for its parent.
            if int(fields[3]) == self.process.pid and fields[0] != "Z":
                found.append((int(entry), exe))
        return found

    def input_left(self):
        """What the game left unread on the terminal, for the shell to get."""
        settings = termios.tcgetattr(self.slave)
        raw = list(settings)
        raw[3] &= ~termios.ICANON
        raw[6] = list(raw[6])
        raw[6][termios.VMIN] = 0
        raw[6][termios.VTIME] = 0
        termios.tcsetattr(self.slave, termios.TCSANOW, raw)
        try:
            return os.read(self.slave, 4096)
        except BlockingIOError:
            return b""
        finally:
            termios.tcsetattr(self.slave, termios.TCSANOW, settings)

    def hang_up(self):
        """As sshd does once the process it started has ended: takes what is
        already written, without waiting for more, and closes its end."""
        self.stopping = True
        self.reader.join()
        with self.lock:
            while select.select([self.master], [], [], 0)[0]:
                try:
                    data = os.read(self.master, 65536)
                except OSError:
                    break
                if not data:
                    break
                self.output += data
                self._scan([])
        # Hung up, the terminal tells nothing more: its settings as they were.
        self.settings_at_hang_up = termios.tcgetattr(self.slave)
        os.close(self.master)
        self.master = None

    def close(self):
        # Whatever is left in the terminal's session (a shell under a
        # launcher, a game a failing case never ended) was started here and
        # ends with it, by pid: left, a game keeps a core busy for good.
        for pid in self.session_members():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stderr.close()
        # The reader must be gone before its descriptor number can be reused.
        self.stopping = True
        self.reader.join()
        if self.master is not None:
            os.close(self.master)
        os.close(self.slave)

    def game_pid(self):
        """The game itself. Where the game led its session (as here, but for
        the shells of the job-control tests) its guardian stays the session's
        leader, the process started here, and the game is its child."""
        processes = self.game_processes()
        named = [pid for pid in processes if process_name(pid) != "quorvel-guard"]
        children = [pid for pid in named if parent_of(pid) in processes]
        found = children or named
        return found[0] if found else self.process.pid

    def signal(self, number):
        os.kill(self.game_pid(), number)


def unread_bytes(descriptor):
    """How many bytes wait on a terminal for its reader."""
    return struct.unpack("i", fcntl.ioctl(descriptor, termios.FIONREAD, b"\0\0\0\0"))[0]


def process_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as comm:
            return comm.read().strip()
    except OSError:
        return None


def parent_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return int(stat.read().rsplit(")", 1)[1].split()[1])
    except OSError:
        return None


def process_state(pid):
    """The kernel's one-letter state of a process: R running, S sleeping, T
    stopped; None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def processor_seconds(pid):
    """The processor time a process has used so far, user and system."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_stopped(pid, timeout=5.0):
    """True once the process is stopped (by a signal), without reaping it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process_state(pid) in ("T", "t"):
            return True
        time.sleep(0.01)
    return False


def level_screen(level, head=BANNER):
    """The level screen with `level` selected, under the banner's first
    line `head`, as the game writes it: its name last, with no line end."""
    return (head + "\n" + TITLE + "\n\n" + LEVEL_PROMPT + "\n\n\t"
            + ("< " if level > 0 else "  ") + str(level) + (" >" if level <= 2 else "  ")
            + "\n\n\t" + LEVEL_NAMES[level])


LEVEL_SCREEN_EASY = level_screen(0)
# The banner's first line where the game cannot read Left Shift.
STAND_IN_HEAD = STAND_IN_BANNER + "\n"


def game_screen(row0, row1, row2, clock="00 : 00", dots=""):
    def row(cells):
        return "        " + "".join(c + " " for c in cells)

    return (
        BANNER + "\n" + TITLE + "\n\n\n"
        + row(row0) + "\n" + row(row1) + "\t\t" + clock + "\n" + row(row2) + "\n\n"
        + dots + "\n\n" + "\n".join(HELP) + "\n"
    )


# The end prompt and the line end the game writes after it.
PROMPT = END_PROMPT + "\n"


# ---- what a terminal and a link make of a player's keys ----
# Timelines of (seconds, bytes), one write each, for FakeTerminal.deliver.


def held_key(press, repeat=None, delay=0.3, interval=0.04, until=1.0, at=0.0):
    """A key held from `at` to `until`: its press at once, then autorepeat
    (the press's bytes, or `repeat`) after `delay`, every `interval`.
    Players set 150 to 800 ms and 8 to 50 Hz."""
    timeline = [(at, press)]
    when = at + delay
    while when < until:
        timeline.append((when, press if repeat is None else repeat))
        when += interval
    return timeline


def stalled(timeline, at, length):
    """The link stalls from `at` for `length` seconds (ssh on a congested
    line): what was written meanwhile comes out at the end, in one write."""
    end = at + length
    moved = [(end if at <= when < end else when, data) for when, data in timeline]
    merged = []
    for when, data in sorted(moved, key=lambda entry: entry[0]):
        if merged and merged[-1][0] == when == end:
            merged[-1] = (when, merged[-1][1] + data)
        else:
            merged.append((when, data))
    return merged


def through_a_multiplexer(timeline, escape_time=0.5):
    """As tmux passes keys on to its pane (GNU screen and dvtm alike): a lone
    Escape is held for `escape_time`; a key that comes meanwhile is written
    together with it, as Meta with that key would be; else the Escape goes
    on alone once the time is up."""
    passed = []
    held = None
    for when, data in timeline:
        if held is not None:
            if when - held < escape_time:
                passed.append((when, b"\x1b" + data))
                held = None
                continue
            passed.append((held + escape_time, b"\x1b"))
            held = None
        if data == b"\x1b":
            held = when
        else:
            passed.append((when, data))
    if held is not None:
        passed.append((held + escape_time, b"\x1b"))
    return passed


def after(timeline, seconds):
    """The same timeline, `seconds` later."""
    return [(when + seconds, data) for when, data in timeline]


def ends_at(timeline):
    return max(when for when, _ in timeline)
