/*
 * Job-control decisions made purely from values the caller has already read off the system:
 * process groups and sessions, the foreground group, and two callbacks for the control-key case.
 * Nothing here makes a system call; controlKeyActionFor reaches the system only through the
 * callbacks it is handed.
 */
#include "platform/posix/6_pieces/job_rules.h"

#include <csignal>

bool groupIsOrphaned(pid_t group, pid_t session, const ParentOfMember* parents, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        // Parents in other sessions do not count. With no parents at all (count 0), the group is
        // reported orphaned.
        if (parents[i].session == session && parents[i].group != group) {
            return false;
        }
    }
    return true;
}

pid_t shellGroupAmong(pid_t gameGroup, pid_t session, const ParentOfMember* ancestors,
                      std::size_t count) {
    // The ancestors come nearest first, so the loop stops at the first ancestor outside the
    // session. For example, {gameGroup, session} followed by {200, session} gives 200. If the
    // first ancestor is in another session, the result is 0.
    for (std::size_t i = 0; i < count && ancestors[i].session == session; ++i) {
        if (ancestors[i].group != gameGroup) {
            return ancestors[i].group;
        }
    }
    return 0;
}

TerminalHolder terminalHolder(pid_t foreground, pid_t gameGroup, pid_t shellGroup) {
    if (foreground <= 0) {
        return TerminalHolder::Nobody;
    }
    if (foreground == gameGroup) {
        return TerminalHolder::TheGame;
    }
    if (foreground == shellGroup) { // positive here: no shell (0) matches nothing
        return TerminalHolder::TheShell;
    }
    return TerminalHolder::Another;
}

ControlKeyAction controlKeyActionFor(ControlRequest request, bool (*ignoredAtStart)(int signal),
                                     bool (*nobodyCouldContinueTheJob)()) {
    int signal = 0;
    switch (request) {
    case ControlRequest::Interrupt:
        signal = SIGINT;
        break;
    case ControlRequest::Quit:
        signal = SIGQUIT;
        break;
    case ControlRequest::Suspend:
        signal = SIGTSTP;
        break;
    case ControlRequest::None:
        return {0, ControlKeyMove::Nothing};
    }
    // A None request has already returned, so neither callback is called for it.
    const bool ignored = ignoredAtStart(signal);
    if (nobodyCouldContinueTheJob()) {
        return {signal, ignored ? ControlKeyMove::Nothing : ControlKeyMove::TheGameAlone};
    }
    return {signal,
            ignored ? ControlKeyMove::SignalTheJobNow : ControlKeyMove::SignalTheJobOnceGivenBack};
}
