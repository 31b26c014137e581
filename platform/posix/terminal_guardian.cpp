#include "platform/posix/terminal_guardian.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace {

// The same undo the game itself does, less the wait for releases in flight:
// the guardian is not in the foreground and cannot read the terminal.
constexpr char syncEnd[] = "\x1b[?2026l";
constexpr char flagsPop[] = "\x1b[=0;1u\x1b[<u";
constexpr char showCursor[] = "\x1b[?25h";

#ifndef MSG_NOSIGNAL
constexpr int MSG_NOSIGNAL = 0; // SO_NOSIGPIPE does it there
#endif

// The game's end of the socket; -1 without a guardian.
int guardianSocket = -1;
std::uint8_t lastToldState = 0;

void append(GuardianUndo& undo, const char* text) {
    const std::size_t length = std::strlen(text);
    std::memcpy(undo.bytes + undo.length, text, length);
    undo.length += length;
}

// The guardian's own life: follow the state until the game is done or gone.
[[noreturn]] void guard(int fromGame, const termios& found) {
    // Its own process group, so that no key and no job-control signal meant
    // for the game's job reaches it, and none of the terminal's stop signals.
    setpgid(0, 0);
    // None of the game's handlers: they would only raise flags nobody reads.
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    }
    for (int signal : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP, SIGPIPE}) {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    }
    sigset_t none{};
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Holds nothing of the game's but the terminal, opened anew so that its
    // writes never block and never change the game's descriptor.
    const int terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    for (int fd = 0; fd < 1024; ++fd) {
        if (fd != fromGame && fd != terminal) {
            close(fd);
        }
    }
    if (open("/dev/null", O_RDWR) == 0) {
        dup(0);
        dup(0);
    }
    const termios raw = rawSettingsFrom(found);
    std::uint8_t state = 0;
    for (;;) {
        unsigned char message[64];
        const ssize_t got = read(fromGame, message, sizeof message);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break; // the game is gone
        }
        for (ssize_t i = 0; i < got; ++i) {
            if ((message[i] & guarded::done) != 0) {
                _exit(0);
            }
            state = message[i];
        }
    }
    if (terminal >= 0) {
        termios now{};
        const bool stillRaw = tcgetattr(terminal, &now) == 0 && sameSettings(now, raw);
        const GuardianUndo undo = undoFor(state, stillRaw);
        if (undo.length > 0) {
            const ssize_t ignored = write(terminal, undo.bytes, undo.length);
            (void)ignored;
        }
        if (undo.restoreSettings) {
            tcsetattr(terminal, TCSANOW, &found);
        }
    }
    _exit(0);
}

} // namespace

GuardianUndo undoFor(std::uint8_t state, bool settingsStillTheGames) {
    GuardianUndo undo;
    if ((state & guarded::syncOpen) != 0) {
        append(undo, syncEnd);
    }
    if ((state & guarded::flagsPushed) != 0) {
        append(undo, flagsPop);
    }
    if ((state & guarded::cursorHidden) != 0) {
        append(undo, showCursor);
    }
    undo.restoreSettings = (state & guarded::rawSettings) != 0 && settingsStillTheGames;
    return undo;
}

termios rawSettingsFrom(const termios& found) {
    termios raw = found;
    // No echo and no line buffering; signals and output processing stay as
    // they are, so Ctrl+C interrupts and "\n" starts a new line.
    raw.c_lflag &= static_cast<tcflag_t>(~(ECHO | ICANON | IEXTEN));
    raw.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    return raw;
}

bool sameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

bool startGuardian(const termios& found) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
        return false;
    }
    for (int end : ends) {
        fcntl(end, F_SETFD, FD_CLOEXEC);
    }
#ifdef SO_NOSIGPIPE
    const int on = 1;
    setsockopt(ends[1], SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    const pid_t guardian = fork();
    if (guardian < 0) {
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    if (guardian == 0) {
        close(ends[1]);
        guard(ends[0], found);
    }
    setpgid(guardian, guardian); // also here, so no signal can reach it first
    close(ends[0]);
    // Only the guardian reads: shut our reading side, and its sending side.
    shutdown(ends[1], SHUT_RD);
    guardianSocket = ends[1];
    lastToldState = 0;
    return true;
}

void tellGuardian(std::uint8_t state) {
    if (guardianSocket < 0 || state == lastToldState) {
        return;
    }
    lastToldState = state;
    // A guardian that died is no reason to stop playing: no SIGPIPE, and the
    // game restores as it always does.
    if (send(guardianSocket, &state, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
        close(guardianSocket);
        guardianSocket = -1;
    }
}

void dismissGuardian() {
    if (guardianSocket < 0) {
        return;
    }
    const unsigned char done = guarded::done;
    const ssize_t ignored = send(guardianSocket, &done, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
    close(guardianSocket);
    guardianSocket = -1;
}
