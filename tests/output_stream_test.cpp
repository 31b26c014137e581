/*
 * Tests the game's output stream against the scripted platform: decimal formatting across the
 * int32 range, which calls actually reach standard output, batching while line-end flushing is
 * off, and text longer than the buffer. TearDown turns line-end flushing back on, so a test that
 * disables it cannot change the next one.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "platform/key_codes.h"
#include "platform/output_stream.h"
#include "platform/platform.h"
#include "tests/scripted_platform.h"

namespace {

class OutputStreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        resetScriptedPlatform();
        takeOutput();
    }
    void TearDown() override {
        setFlushAtLineEnds(true);
    }
};

TEST_F(OutputStreamTest, IntegersAreWrittenInPlainDecimal) {
    // INT_MIN is included because its magnitude has no positive int32 counterpart.
    const std::pair<std::int32_t, const char*> cases[] = {{0, "0"},
                                                          {7, "7"},
                                                          {10, "10"},
                                                          {100, "100"},
                                                          {-5, "-5"},
                                                          {INT_MAX, "2147483647"},
                                                          {INT_MIN, "-2147483648"}};
    for (auto [value, text] : cases) {
        writeInt(value);
        EXPECT_EQ(takeOutput(), text);
    }
}

TEST_F(OutputStreamTest, OnlyFlushingLineEndsAndPollsWrite) {
    writeText("a");
    writeChar('b');
    writeInt(3);
    writeText("\n");
    // Plain text, a single character, a number and a raw newline only buffer; nothing reaches the
    // platform before a flushing line end.
    EXPECT_EQ(writeCount(), 0);
    writeFlushingLineEnd();
    EXPECT_EQ(takeWrites(), std::vector<std::string>{"ab3\n\n"});
    writeText("\tEasy");
    // isKeyDown flushes before answering, so the unfinished line goes out alone.
    isKeyDown(VK_LEFT); // the poll shows the unflushed last line
    EXPECT_EQ(takeWrites(), std::vector<std::string>{"\tEasy"});
}

TEST_F(OutputStreamTest, BatchedRepaintGoesOutInOneWriteAtTheNextPoll) {
    // With line-end flushing off, both lines wait for the explicit flush and go out as one write.
    setFlushAtLineEnds(false);
    writeText("one");
    writeFlushingLineEnd();
    writeText("two");
    writeFlushingLineEnd();
    EXPECT_EQ(writeCount(), 0);
    flushOutput();
    EXPECT_EQ(takeWrites(), std::vector<std::string>{"one\ntwo\n"});
}

TEST_F(OutputStreamTest, TextLargerThanTheBufferKeepsItsOrder) {
    const std::string big(10000, 'z');
    writeText("head");
    // Ten thousand bytes between two short texts checks that output larger than the buffer keeps
    // its order.
    writeText(big.c_str());
    writeText("tail");
    EXPECT_EQ(takeOutput(), "head" + big + "tail");
}

} // namespace
