// The queries whose answers must be read before the terminal is given back:
// each is written, then its reply awaited up to a limit, the keys that come
// meanwhile dropped but for the control keys.
#pragma once

#include <cstdint>
#include <string_view>

namespace posix {

// The protocol's flags in force, as the terminal answered.
struct FlagsAnswer {
    bool given = false;
    std::uint32_t flags = 0;
    bool whole = false; // the device attributes reply that ends it came
};

// Writes a query whose answer must be read before the terminal is given back.
bool askTerminal(std::string_view query);
// Reads until the device attributes reply that ends the latest query, or
// the time limit. Never cut short by a signal: a reply left unread would be
// typed into whatever reads the terminal next, the player's shell. Keys that
// arrive meanwhile are dropped, but for the control keys.
FlagsAnswer awaitReply(int timeoutMs);
// Asks for the protocol's flags in force with `query` (at start, with the
// terminal's name too). Where no answer has come by the limit and
// `lateAnswerMayCount` (before play starts), one may still come and be
// taken up then (a busy machine, a slow link).
FlagsAnswer askForTheFlags(std::string_view query, bool lateAnswerMayCount);

} // namespace posix
