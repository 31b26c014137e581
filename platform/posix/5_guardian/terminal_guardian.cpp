#include "platform/posix/5_guardian/terminal_guardian.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <new>

#include "platform/posix/5_guardian/bounded_write.h"
#include "platform/posix/5_guardian/process_tools.h"

namespace {

// The memory the game and its guardian share: what is in force, and
// whether the guardian gave it back while the game was stopped.
using SharedByte = std::atomic<std::uint8_t>;
static_assert(SharedByte::is_always_lock_free,
              "the state is stored from signal handlers and read by another process");
// The guardian's give-back to a stopped game: claimed before the guardian
// looks whether the game is stopped, so that a game continued meanwhile
// sees the claim and waits for its outcome before it touches the terminal.
enum GiveBackMark : std::uint8_t { NoneGivenBack, GivingBack, GivenBack };
struct SharedState {
    SharedByte state{0};
    SharedByte givenBack{NoneGivenBack};

    std::uint8_t load() const {
        return state.load();
    }
    void store(std::uint8_t value) {
        state.store(value);
    }
};

// Both -1 or null without a guardian, and once it has been let go.
SharedState* shared = nullptr;
int gameEnd = -1; // the pipe's writing end: closed by the game's death

// Signals: none of the game's handlers, which would only raise flags nobody
// reads; what was pending for the game's group before the guardian left it
// is dropped; the terminal's and the job's signals are ignored. As a relay's
// command the guardian stays in the game's group, which the relay and the
// terminal signal whole: it ignores all that reaches the game, and follows
// the game's stops and end instead.
void forwardSignalsToTheGame();
void followTheGameAsItsParent();

void takeSignalsOfItsOwn(GuardianPlace place) {
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action {};
        // Ignoring drops what is pending; SIGCHLD stays at its default, so
        // that the end of a game that is this process's child is kept.
        action.sa_handler = signal == SIGCHLD ? SIG_DFL : SIG_IGN;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    }
    for (int signal = 1; signal < NSIG && place != GuardianPlace::RelaysCommand; ++signal) {
        bool ignored = false;
        for (int jobSignal : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP, SIGPIPE}) {
            ignored = ignored || signal == jobSignal;
        }
        if (!ignored) {
            struct sigaction action {};
            action.sa_handler = SIG_DFL;
            sigemptyset(&action.sa_mask);
            sigaction(signal, &action, nullptr);
        }
    }
    if (place == GuardianPlace::SessionLeader) {
        forwardSignalsToTheGame();
    }
    if (place == GuardianPlace::RelaysCommand) {
        followTheGameAsItsParent();
    }
    sigset_t none{};
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Where the game starts, for where its guardian stands (GuardianPlace).
GameStart whereTheGameStarts() {
    const pid_t session = getsid(0);
    const pid_t parent = getppid();
    bool ignored = false;
    const bool told = processIgnoresSignal(parent, SIGTSTP, ignored);
    return GameStart{
        session == getpid(),
        session == parent,
        getpgid(parent) != getpgrp(),
        !told     ? StopSignalInParent::Unknown
        : ignored ? StopSignalInParent::Ignored
                  : StopSignalInParent::NotIgnored,
    };
}

// The guardian's own life: wait for the game to let go, then undo. Only
// async-signal-safe calls: it is forked from a process that may hold locks.
struct Guarded {
    int terminal;
    termios found;
    termios raw;
    int keyboardModeFound;
    pid_t game;
    pid_t gameGroup;
    pid_t shellGroup;
    // Apart, or the game's parent (where the game's end would take its
    // terminal away): see GuardianPlace.
    GuardianPlace place;
};

// Where the guardian leads the session, signals sent to it by others are
// meant for the game: the handler only notes them here, and the guardian
// passes them on. As a relay's command it notes here the game's changes
// (SIGCHLD).
int forwardPipe[2] = {-1, -1};

bool openTheForwardPipe() {
    if (pipe(forwardPipe) != 0) {
        return false;
    }
    // A handler never waits: a full pipe already holds a wake.
    fcntl(forwardPipe[1], F_SETFL, O_NONBLOCK);
    return true;
}

// From the handlers: async-signal-safe, errno as it was.
void noteOnTheForwardPipe(unsigned char number) {
    const int saved = errno;
    const ssize_t ignored = write(forwardPipe[1], &number, 1);
    (void)ignored;
    errno = saved;
}

extern "C" void noteSignalForTheGame(int signal, siginfo_t* info, void*) {
    // The terminal's keys and resizes (Ctrl+C, Ctrl+Z, SIGWINCH) reach the
    // game itself, in the foreground group with this process. Its hangup
    // (the window closed, the ssh connection lost) reaches the session's
    // leader alone: that one is the game's too.
    if (info != nullptr && info->si_code > 0 && signal != SIGHUP) {
        return;
    }
    noteOnTheForwardPipe(static_cast<unsigned char>(signal));
}

void forwardSignalsToTheGame() {
    if (!openTheForwardPipe()) {
        return;
    }
    for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP,
                       SIGCONT, SIGWINCH}) {
        struct sigaction action {};
        action.sa_sigaction = noteSignalForTheGame;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    }
}

extern "C" void noteTheGameChanged(int) {
    noteOnTheForwardPipe(SIGCHLD);
}

void followTheGameAsItsParent() {
    if (!openTheForwardPipe()) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = noteTheGameChanged;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGCHLD, &action, nullptr);
}

// The game stopped from outside, with modes still in force: given back for
// the shell that takes the terminal back (StoppedGameMove). Once done, the
// state is empty, so that nothing is undone twice, and the mark tells the
// game, when continued, to set the terminal up again. True when nothing is
// left to wait for: given back, or nothing to give.
bool giveBackForAStoppedGame(const Guarded& g) {
    if (shared->load() == 0 || !processIsStopped(g.game)) {
        return true; // looked at again, claimed, below: this only spares claims
    }
    std::uint8_t none = NoneGivenBack;
    if (!shared->givenBack.compare_exchange_strong(none, GivingBack)) {
        return true; // given back already, and the game not continued since
    }
    const std::uint8_t state = shared->load();
    const bool stopped = processIsStopped(g.game);
    const StoppedGameMove move = stoppedGameMoveFor(
        state, stopped, terminalHolder(tcgetpgrp(g.terminal), g.gameGroup, g.shellGroup));
    if (move != StoppedGameMove::GiveBack) {
        shared->givenBack.store(NoneGivenBack);
        return move == StoppedGameMove::Nothing;
    }
    const GuardianUndo undo = undoFor(state, true);
    if (undo.restoreKeyboardMode) {
        putConsoleKeyboardBack(g.terminal, g.keyboardModeFound);
    }
    writeWithin(g.terminal, undo.bytes, undo.length, guardianWriteLimitMs);
    // The shell takes the terminal back at the same moment and puts its own
    // settings in force: compared only now, right before, so as not to
    // replace them.
    termios now{};
    if (undo.restoreSettings && tcgetattr(g.terminal, &now) == 0 && sameSettings(now, g.raw)) {
        tcsetattr(g.terminal, TCSANOW, &g.found);
    }
    shared->store(0);
    shared->givenBack.store(GivenBack);
    return true;
}

// The game's end, where it was already taken while waiting for it.
bool gameEndTaken = false;
int gameEndStatus = 0;

// The relay waits for this process alone, and passes on what it sees: the
// game stopped (Ctrl+Z, the player's shell to get the terminal through the
// relay), this process stops by the same signal. The continue comes to the
// whole group, this process and the game. True once the game has ended.
bool passOnTheGamesStops(const Guarded& g) {
    const pid_t game = g.game;
    for (;;) {
        int status = 0;
        if (waitpid(game, &status, WNOHANG | WUNTRACED) != game) {
            return false;
        }
        if (!WIFSTOPPED(status)) {
            gameEndTaken = true;
            gameEndStatus = status;
            return true;
        }
        // Stopped from outside, with modes still in force: given back before
        // this process stops too, while the relay still passes them on.
        giveBackForAStoppedGame(g);
        const int signal = WSTOPSIG(status);
        struct sigaction stop {};
        stop.sa_handler = SIG_DFL;
        sigemptyset(&stop.sa_mask);
        struct sigaction before {};
        sigaction(signal, &stop, &before);
        kill(getpid(), signal); // stopped here until continued
        sigaction(signal, &before, nullptr);
    }
}

// The guardian that stands in the game's place ends as the game did: with
// its status, or by its signal, so that whoever started the game sees the
// game's end.
[[noreturn]] void endAsTheGameDid(pid_t game) {
    int status = gameEndStatus;
    while (!gameEndTaken && waitpid(game, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFSIGNALED(status)) {
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    const int signal = WTERMSIG(status);
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore); // the game has left its own, if any
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t only{};
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    kill(getpid(), signal);
    _exit(128 + signal);
}

// Waits for the game's end. Meanwhile a game stopped from outside has the
// terminal given back (giveBackForAStoppedGame), looked at every
// guardianRecheckMs; as a relay's command, at each stop the game's SIGCHLD
// tells of.
void waitForTheGame(int fromGame, const Guarded& g) {
    const bool watchStops = g.place != GuardianPlace::RelaysCommand;
    for (;;) {
        pollfd waits[2] = {{fromGame, POLLIN, 0}, {forwardPipe[0], POLLIN, 0}};
        const int ready =
            poll(waits, forwardPipe[0] >= 0 ? 2 : 1, watchStops ? guardianRecheckMs : -1);
        if (ready > 0 && (waits[1].revents & POLLIN) != 0) {
            unsigned char numbers[16];
            const ssize_t got = read(forwardPipe[0], numbers, sizeof numbers);
            for (ssize_t i = 0; i < got; ++i) {
                if (g.place == GuardianPlace::RelaysCommand) {
                    if (passOnTheGamesStops(g)) {
                        return; // ended, its pipe's end perhaps not yet seen
                    }
                } else {
                    kill(g.game, numbers[i]);
                }
            }
            if ((waits[0].revents & (POLLIN | POLLHUP)) == 0) {
                continue;
            }
        }
        if (ready == 0) {
            giveBackForAStoppedGame(g);
            continue;
        }
        if (ready < 0) {
            continue; // a signal came
        }
        unsigned char ignored[16];
        const ssize_t got = read(fromGame, ignored, sizeof ignored);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
            return; // the game has let go, by its end or its death
        }
    }
}

[[noreturn]] void guard(int fromGame, const Guarded& g) {
    const int terminal = g.terminal;
    if (g.place == GuardianPlace::Apart) {
        // Its own process group, so that no key and no job-control signal
        // meant for the game's job reaches it, and none of the terminal's
        // stop signals. (A session's leader cannot leave its group: it
        // ignores them instead.)
        setpgid(0, 0);
    }
    nameThisProcess(guardianName);
    closeDescriptorsExcept(fromGame, terminal);
    if (open("/dev/null", O_RDWR) == 0) {
        const int out = dup(0);
        const int err = dup(0);
        (void)out;
        (void)err;
    }
    // Every signal is still held: the handlers are in place before any can
    // come.
    takeSignalsOfItsOwn(g.place);
    waitForTheGame(fromGame, g);
    const std::uint8_t state = shared->load();
    if (state == 0) {
        if (g.place != GuardianPlace::Apart) {
            endAsTheGameDid(g.game);
        }
        _exit(0);
    }
    if (undoFor(state, false).restoreKeyboardMode) {
        // Whoever holds the console now, a dead keyboard serves nobody.
        putConsoleKeyboardBack(terminal, g.keyboardModeFound);
    }
    while (guardianMoveFor(terminalHolder(tcgetpgrp(terminal), g.gameGroup, g.shellGroup)) ==
           GuardianMove::WaitForTheShell) {
        poll(nullptr, 0, guardianRecheckMs);
    }
    termios now{};
    const bool stillRaw = tcgetattr(terminal, &now) == 0 && sameSettings(now, g.raw);
    const GuardianUndo undo = undoFor(state, stillRaw);
    // The descriptor is non-blocking, and a terminal that has not read what
    // the game wrote has no room yet: room is waited for, bounded.
    writeWithin(terminal, undo.bytes, undo.length, guardianWriteLimitMs);
    if (undo.restoreSettings) {
        tcsetattr(terminal, TCSANOW, &g.found);
    }
    // Standing in the game's place, this process ends only now: the undo is
    // on the terminal (a pseudo-terminal holds what a write returned from
    // for its other side's next read), before whoever waits for this
    // process can take that terminal away.
    if (g.place != GuardianPlace::Apart) {
        endAsTheGameDid(g.game);
    }
    _exit(0);
}

} // namespace

GuardianStart startGuardian(int terminalFd, const termios& found, const termios& raw,
                            int keyboardModeFound, pid_t shellGroup) {
    void* memory =
        mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANON, -1, 0);
    if (memory == MAP_FAILED) {
        return GuardianStart::NoProcess;
    }
    auto* record = new (memory) SharedState{};
    int ends[2];
    if (pipe(ends) != 0) {
        // The game's own limit; a whole system out of descriptors is told
        // as no process at all.
        const bool noDescriptors = errno == EMFILE;
        munmap(memory, sizeof(SharedState));
        return noDescriptors ? GuardianStart::NoDescriptors : GuardianStart::NoProcess;
    }
    for (int end : ends) {
        fcntl(end, F_SETFD, FD_CLOEXEC);
    }
    Guarded what{terminalFd, found,     raw,        keyboardModeFound,
                 getpid(),   getpgrp(), shellGroup, guardianPlaceFor(whereTheGameStarts())};
    sigset_t all{};
    sigset_t before{};
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &before);
    if (what.place != GuardianPlace::Apart) {
        // The game leads its session (a terminal or sshd ran it, with no
        // shell), or is a relay's command (sudo's): its death would take the
        // terminal with it, and whoever holds the terminal's other end (sshd
        // over ssh -t, sudo) closes it at once, before any other process
        // could write the undo. So this process stays where the game was, as
        // the guardian, and the game goes on as its child. SIGCHLD is never
        // ignored here from the fork on: the kernel would reap a game that
        // died early, and its end would be lost.
        struct sigaction childFound {};
        struct sigaction childDefault {};
        childDefault.sa_handler = SIG_DFL;
        sigemptyset(&childDefault.sa_mask);
        sigaction(SIGCHLD, &childDefault, &childFound);
        const pid_t game = fork();
        if (game == 0) {
            sigaction(SIGCHLD, &childFound, nullptr);
            sigprocmask(SIG_SETMASK, &before, nullptr);
            close(ends[0]);
            shared = record;
            gameEnd = ends[1];
            return GuardianStart::Guarding;
        }
        if (game > 0) {
            close(ends[1]);
            shared = record;
            what.game = game;
            guard(ends[0], what);
        }
        sigaction(SIGCHLD, &childFound, nullptr);
        sigprocmask(SIG_SETMASK, &before, nullptr);
        close(ends[0]);
        close(ends[1]);
        munmap(memory, sizeof(SharedState));
        return GuardianStart::NoProcess;
    }
    // Forked twice, so that the guardian is never the game's child: when it
    // dies first, nobody's zombie is left behind. Every signal is held until
    // it has left the game's group and taken signals of its own.
    const pid_t middle = fork();
    if (middle == 0) {
        close(ends[1]);
        shared = record;
        const pid_t guardian = fork();
        if (guardian == 0) {
            guard(ends[0], what);
        }
        _exit(guardian < 0 ? 1 : 0);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    close(ends[0]);
    int status = 0;
    while (middle > 0 && waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    if (middle < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        close(ends[1]);
        munmap(memory, sizeof(SharedState));
        return GuardianStart::NoProcess;
    }
    shared = record;
    gameEnd = ends[1];
    return GuardianStart::Guarding;
}

bool guardianGaveTheTerminalBack() {
    if (shared == nullptr) {
        return false;
    }
    // At it still: a continue came in the middle of the give-back. Its
    // writes are bounded; a guardian stopped or killed at it is not waited
    // for beyond them.
    for (int waited = 0;
         shared->givenBack.load() == GivingBack && waited < guardianWriteLimitMs + 1000; ++waited) {
        poll(nullptr, 0, 1);
    }
    std::uint8_t given = GivenBack;
    return shared->givenBack.compare_exchange_strong(given, NoneGivenBack);
}

void tellGuardian(std::uint8_t state) {
    if (shared != nullptr) {
        shared->store(state);
    }
}

void releaseGuardian() {
    shared = nullptr;
    if (gameEnd >= 0) {
        close(gameEnd);
        gameEnd = -1;
    }
}
