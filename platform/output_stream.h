// The buffered standard output shared by every platform. The game's writes
// collect in one fixed buffer; the buffer goes out in one write at each
// flushing line end (unless a platform batches a whole repaint) and before
// every key-state query, so a repaint costs at most three writes, never one
// per piece, and nothing written stays unseen while the game polls.
#pragma once

#include <cstddef>

// Each platform provides the actual write of bytes to standard output.
void writeToStandardOutput(const char* bytes, std::size_t length);

void appendOutput(const char* bytes, std::size_t length);
void flushOutput();
// Drops what waits unwritten: for a program that is ending and must not
// block on an output nobody reads.
void discardOutput();
bool outputPending();

// While off, flushing line ends only end lines and the bytes wait for the
// next flushOutput: used to send a synchronised repaint in one piece.
void setFlushAtLineEnds(bool flush);
