"""Plays sudo with `use_pty` (Debian's default) for the end-to-end tests: runs
a program on a pseudo-terminal of its own and relays it to this process's
terminal (standard input and output), which it keeps in raw mode meanwhile.
Once the program has ended it takes what is already written on its
pseudo-terminal, without waiting for more, closes it, puts its own terminal's
settings back and ends as the program did (by its signal, or with its status).

Usage: relay.py [--monitor] PROGRAM...

With --monitor, as sudo does: a monitor process leads the pseudo-terminal's
session and runs the program in a process group of its own, in the
foreground there. It waits for that process alone and tells the relay each
change of its state. A stop stops the relay itself by the same signal, its
terminal's settings put back first, so that its own shell sees it stopped;
continued, the relay sets raw mode again and the monitor gives the program's
group the foreground and continues it. Signals sent to the relay go to the
program's group. Without --monitor the program leads the pseudo-terminal's
session itself, and the relay waits for it."""

import fcntl
import os
import select
import signal
import sys
import termios
import threading

RELAYED_SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGUSR1,
                   signal.SIGUSR2)


def run_the_program(slave, program):
    os.dup2(slave, 0)
    os.dup2(slave, 1)
    os.dup2(slave, 2)
    if slave > 2:
        os.close(slave)
    os.execv(program[0], program)


def be_the_monitor(slave, program, status, orders):
    """Leads the pseudo-terminal's session; its program runs as a job."""
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    command = os.fork()
    if command == 0:
        os.setpgid(0, 0)
        os.tcsetpgrp(slave, os.getpid())
        signal.signal(signal.SIGTTOU, signal.SIG_DFL)
        os.close(status)
        os.close(orders)
        run_the_program(slave, program)
    try:
        os.setpgid(command, command)
    except PermissionError:
        pass  # the program runs already, in its own group
    os.tcsetpgrp(slave, command)

    def obey():
        # "continue", or a signal's number to pass on; at the end of the
        # orders the relay is gone, and so is the program's terminal: the
        # program is hung up, and the monitor ends.
        with os.fdopen(orders) as lines:
            for line in lines:
                try:
                    if line.strip() == "continue":
                        os.tcsetpgrp(slave, command)
                        os.killpg(command, signal.SIGCONT)
                    else:
                        os.killpg(command, int(line))
                except OSError:
                    pass  # the program has ended meanwhile
        try:
            os.killpg(command, signal.SIGHUP)
            os.killpg(command, signal.SIGCONT)
        except ProcessLookupError:
            pass
        os._exit(0)

    threading.Thread(target=obey, daemon=True).start()
    while True:
        _, code = os.waitpid(command, os.WUNTRACED)
        if os.WIFSTOPPED(code):
            os.write(status, b"stopped %d\n" % os.WSTOPSIG(code))
            continue
        if os.WIFSIGNALED(code):
            os.write(status, b"signaled %d\n" % os.WTERMSIG(code))
        else:
            os.write(status, b"exited %d\n" % os.WEXITSTATUS(code))
        os._exit(0)


def raw(settings):
    mode = list(settings)
    mode[0] &= ~(termios.BRKINT | termios.ICRNL | termios.INPCK | termios.ISTRIP | termios.IXON)
    mode[1] &= ~termios.OPOST
    mode[3] &= ~(termios.ECHO | termios.ICANON | termios.IEXTEN | termios.ISIG)
    mode[6] = list(mode[6])
    mode[6][termios.VMIN] = 1
    mode[6][termios.VTIME] = 0
    return mode


def main():
    arguments = sys.argv[1:]
    monitor = arguments[0] == "--monitor"
    if monitor:
        arguments.pop(0)
    program = arguments
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, fcntl.ioctl(0, termios.TIOCGWINSZ, b"\0" * 8))
    found = termios.tcgetattr(0)
    # It gives its terminal's settings back from the background too.
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    status_read, status_write = os.pipe()
    orders_read, orders_write = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(master)
        os.close(status_read)
        os.close(orders_write)
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        if monitor:
            be_the_monitor(slave, program, status_write, orders_read)
        os.close(status_write)
        os.close(orders_read)
        run_the_program(slave, program)
    os.close(slave)
    os.close(status_write)
    os.close(orders_read)
    if not monitor:
        # The program's end, told as the monitor tells it.
        ended_read, ended_write = os.pipe()

        def tell_the_end():
            _, code = os.waitpid(child, 0)
            line = ("signaled %d\n" % os.WTERMSIG(code) if os.WIFSIGNALED(code)
                    else "exited %d\n" % os.WEXITSTATUS(code))
            os.write(ended_write, line.encode())

        threading.Thread(target=tell_the_end, daemon=True).start()
        os.close(status_read)
        status_read = ended_read

    def relay_signal(number, frame):
        if monitor:
            os.write(orders_write, b"%d\n" % number)
        else:
            os.kill(child, number)

    for number in RELAYED_SIGNALS:
        signal.signal(number, relay_signal)
    termios.tcsetattr(0, termios.TCSAFLUSH, raw(found))
    os.set_blocking(master, False)

    # What is watched: a side that has ended (its pseudo-terminal with no
    # program left on it, this terminal hung up, the monitor gone) is
    # watched no more, rather than seen ready for ever.
    watched = [master, 0, status_read]

    def relay_output():
        """What the program wrote so far, onto this process's terminal."""
        while True:
            try:
                data = os.read(master, 65536)
            except BlockingIOError:
                return
            except OSError:
                data = b""
            if not data:
                if master in watched:
                    watched.remove(master)
                return
            while data:
                data = data[os.write(1, data):]

    statuses = b""
    while True:
        try:
            ready = select.select(watched, [], [])[0]
        except InterruptedError:
            continue
        if master in ready:
            relay_output()
        if 0 in ready:
            try:
                typed = os.read(0, 4096)
            except OSError:
                typed = b""
            if typed:
                os.write(master, typed)
            else:
                # Its terminal hung up, as sudo does: the program's too.
                watched.remove(0)
                relay_signal(signal.SIGHUP, None)
        if status_read not in ready:
            continue
        told = os.read(status_read, 100)
        if not told:
            os._exit(1)  # the monitor is gone, with nothing told
        statuses += told
        while b"\n" in statuses:
            line, statuses = statuses.split(b"\n", 1)
            word, number = line.decode().split()
            number = int(number)
            if word == "stopped":
                termios.tcsetattr(0, termios.TCSADRAIN, found)
                if number == signal.SIGSTOP:
                    os.kill(0, number)
                else:
                    before = signal.signal(number, signal.SIG_DFL)
                    os.kill(0, number)
                    signal.signal(number, before)
                termios.tcsetattr(0, termios.TCSAFLUSH, raw(found))
                os.write(orders_write, b"continue\n")
                continue
            # Ended: what is written already, and no more.
            relay_output()
            os.close(master)
            termios.tcsetattr(0, termios.TCSADRAIN, found)
            if word == "signaled":
                if number != signal.SIGKILL:
                    signal.signal(number, signal.SIG_DFL)
                os.kill(os.getpid(), number)
            os._exit(number)


if __name__ == "__main__":
    main()
