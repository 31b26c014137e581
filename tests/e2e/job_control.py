"""Plays the player's shell for the job-control tests: runs a program as a
job of its own process group on its controlling terminal, in the foreground
or in the background, and does what bash does for `fg`, `bg` and `kill %1`.

Usage: job_control.py fg|bg [--stay] [--slow] [--under-a-launcher] COMMAND_FD STATUS_FD PROGRAM...
Commands, one a line on COMMAND_FD: "fg", "bg", "kill"; "other" runs another
program in the foreground, which pushes keyboard flags and hides the cursor,
and "other-ends" ends it, giving back what it set. Each change of the job's
state goes to STATUS_FD as a line: "stopped N", "exited N", "signaled N".
The shell ends with its job, or with --stay once COMMAND_FD is closed, as a
shell outlives what it runs. With --slow it takes the terminal back only
SLOW_TAKE_BACK_S after the job stopped, as a shell on a loaded machine or
busy with its prompt can.

With --under-a-launcher the shell does not lead its session: the process
started here leads it and only waits, as kitty's launcher and sudo (with its
own pseudo-terminal) do, and the shell runs in a process group of its own
below it, holding the terminal's foreground."""

import os
import signal
import sys
import threading
import time


JOB_STOP_SIGNALS = (signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU)
# Several of the guardian's looks at a stopped game (one every 100 ms).
SLOW_TAKE_BACK_S = 0.35


def run_another_program(tty):
    """A program of the player's in the foreground, with modes of its own
    until it is told to end."""
    told, tell = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.setpgid(0, 0)
        os.close(tell)
        os.write(tty, b"\x1b[>1u\x1b[?25l")
        os.read(told, 1)
        os.write(tty, b"\x1b[<u\x1b[?25h")
        os._exit(0)
    os.setpgid(pid, pid)
    os.tcsetpgrp(tty, pid)
    os.close(told)
    return pid, tell


def become_a_shell_under_a_launcher(tty, commands, status):
    """The session's leader forks the shell and waits for it, taking part in
    nothing else; the shell takes a group of its own and the foreground."""
    shell = os.fork()
    if shell == 0:
        os.setpgid(0, 0)
        os.tcsetpgrp(tty, os.getpid())
        return
    os.setpgid(shell, shell)
    os.close(commands)
    os.close(status)
    os.close(tty)
    _, code = os.waitpid(shell, 0)
    os._exit(os.waitstatus_to_exitcode(code) & 0xFF)


def main():
    arguments = sys.argv[1:]
    start = arguments.pop(0)
    stay = arguments[0] == "--stay"
    if stay:
        arguments.pop(0)
    slow = arguments[0] == "--slow"
    if slow:
        arguments.pop(0)
    under_a_launcher = arguments[0] == "--under-a-launcher"
    if under_a_launcher:
        arguments.pop(0)
    commands, status = int(arguments[0]), int(arguments[1])
    program = arguments[2:]
    tty = os.open("/dev/tty", os.O_RDWR)
    # A shell takes the terminal's foreground back and forth from anywhere,
    # and never stops itself: an interactive shell with job control ignores
    # the terminal's stop signals (POSIX asks it of bash, dash, zsh...).
    for number in JOB_STOP_SIGNALS:
        signal.signal(number, signal.SIG_IGN)
    if under_a_launcher:
        become_a_shell_under_a_launcher(tty, commands, status)
    shell_group = os.getpgrp()
    job = os.fork()
    if job == 0:
        os.setpgid(0, 0)
        if start == "fg":
            os.tcsetpgrp(tty, os.getpid())
        for number in JOB_STOP_SIGNALS:
            signal.signal(number, signal.SIG_DFL)
        os.close(tty)
        os.close(commands)
        os.close(status)
        os.execv(program[0], program)
    try:
        os.setpgid(job, job)
    except PermissionError:
        pass  # as bash: the job has run its program already, in its own group
    if start == "fg":
        os.tcsetpgrp(tty, job)

    def report(line):
        os.write(status, (line + "\n").encode())

    def take_the_terminal_back():
        # As bash does, when the job held it: the shell has the terminal
        # while the job is stopped or once it is gone.
        if os.tcgetpgrp(tty) == job:
            os.tcsetpgrp(tty, shell_group)

    def watch():
        while True:
            _, code = os.waitpid(job, os.WUNTRACED)
            if os.WIFSTOPPED(code):
                if slow:
                    time.sleep(SLOW_TAKE_BACK_S)
                take_the_terminal_back()
                report("stopped %d" % os.WSTOPSIG(code))
                continue
            take_the_terminal_back()
            if os.WIFSIGNALED(code):
                report("signaled %d" % os.WTERMSIG(code))
            else:
                report("exited %d" % os.WEXITSTATUS(code))
            if not stay:
                os._exit(0)
            return

    threading.Thread(target=watch, daemon=True).start()
    other = None
    with os.fdopen(commands) as lines:
        for line in lines:
            if line.strip() == "other":
                other = run_another_program(tty)
            elif line.strip() == "other-ends":
                pid, told = other
                os.close(told)
                os.waitpid(pid, 0)
                os.tcsetpgrp(tty, shell_group)
            elif line.strip() == "fg":
                os.tcsetpgrp(tty, job)
                os.killpg(job, signal.SIGCONT)
            elif line.strip() == "bg":
                os.killpg(job, signal.SIGCONT)
            elif line.strip() == "kill":
                os.killpg(job, signal.SIGTERM)
                os.killpg(job, signal.SIGCONT)
    if stay:
        os._exit(0)
    threading.Event().wait()


if __name__ == "__main__":
    main()
