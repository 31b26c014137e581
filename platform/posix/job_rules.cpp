/*
 * Job-control answers from values the caller read: whether the game's group is orphaned, and who
 * holds the terminal.
 */
#include "platform/posix/job_rules.h"

bool groupIsOrphaned(pid_t group, pid_t session, const ParentOfMember* parents, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        // One parent in another group of the same session keeps the group from being orphaned; an
        // empty list counts as orphaned.
        if (parents[i].session == session && parents[i].group != group) {
            return false;
        }
    }
    return true;
}

TerminalHolder terminalHolder(pid_t foreground, pid_t gameGroup, pid_t session) {
    if (foreground <= 0) {
        return TerminalHolder::Nobody;
    }
    if (foreground == gameGroup) {
        return TerminalHolder::TheGame;
    }
    if (foreground == session) {
        return TerminalHolder::TheShell;
    }
    return TerminalHolder::Another;
}
