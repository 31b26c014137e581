"""Plays the player's shell for the job-control tests: runs a program as a
job of its own process group on its controlling terminal, in the foreground
or in the background, and does what bash does for `fg` and `kill %1`.

Usage: job_control.py fg|bg COMMAND_FD STATUS_FD PROGRAM...
Commands, one a line on COMMAND_FD: "fg", "kill". Each change of the job's
state goes to STATUS_FD as a line: "stopped N", "exited N", "signaled N"."""

import os
import signal
import sys
import threading


def main():
    start, commands, status = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    program = sys.argv[4:]
    tty = os.open("/dev/tty", os.O_RDWR)
    # A shell takes the terminal's foreground back and forth from anywhere.
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    shell_group = os.getpgrp()
    job = os.fork()
    if job == 0:
        os.setpgid(0, 0)
        if start == "fg":
            os.tcsetpgrp(tty, os.getpid())
        signal.signal(signal.SIGTTOU, signal.SIG_DFL)
        os.close(tty)
        os.close(commands)
        os.close(status)
        os.execv(program[0], program)
    os.setpgid(job, job)
    if start == "fg":
        os.tcsetpgrp(tty, job)

    def report(line):
        os.write(status, (line + "\n").encode())

    def watch():
        while True:
            _, code = os.waitpid(job, os.WUNTRACED)
            if os.WIFSTOPPED(code):
                # As bash does: the shell has the terminal while the job is stopped.
                os.tcsetpgrp(tty, shell_group)
                report("stopped %d" % os.WSTOPSIG(code))
                continue
            os.tcsetpgrp(tty, shell_group)
            if os.WIFSIGNALED(code):
                report("signaled %d" % os.WTERMSIG(code))
            else:
                report("exited %d" % os.WEXITSTATUS(code))
            os._exit(0)

    threading.Thread(target=watch, daemon=True).start()
    with os.fdopen(commands) as lines:
        for line in lines:
            if line.strip() == "fg":
                os.tcsetpgrp(tty, job)
                os.killpg(job, signal.SIGCONT)
            elif line.strip() == "kill":
                os.killpg(job, signal.SIGTERM)
                os.killpg(job, signal.SIGCONT)
    threading.Event().wait()


if __name__ == "__main__":
    main()
