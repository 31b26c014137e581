#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "platform/key_codes.h"
#include "platform/output_stream.h"
#include "platform/platform.h"
#include "tests/game/scripted_platform.h"

namespace {

// The buffer as a fresh program finds it: empty, and flushing at line ends.
// The "threadsafe" style runs the check in a new process of this binary,
// before any other test has touched the buffer.
TEST(OutputStreamAtStart, TheFirstLineGoesOutAloneAndWhole) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            writeText("first");
            writeFlushingLineEnd();
            std::exit(takeWrites() == std::vector<std::string>{"first\n"} ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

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
    EXPECT_EQ(writeCount(), 0);
    writeFlushingLineEnd();
    EXPECT_EQ(takeWrites(), std::vector<std::string>{"ab3\n\n"});
    writeText("\tEasy");
    isKeyDown(VK_LEFT); // the poll shows the unflushed last line
    EXPECT_EQ(takeWrites(), std::vector<std::string>{"\tEasy"});
}

TEST_F(OutputStreamTest, BatchedRepaintGoesOutInOneWriteAtTheNextPoll) {
    setFlushAtLineEnds(false);
    writeText("one");
    writeFlushingLineEnd();
    writeText("two");
    writeFlushingLineEnd();
    EXPECT_EQ(writeCount(), 0);
    EXPECT_TRUE(outputPending());
    flushOutput();
    EXPECT_FALSE(outputPending());
    EXPECT_EQ(takeWrites(), std::vector<std::string>{"one\ntwo\n"});
}

// What a failed terminal can no longer take is dropped whole: nothing of it
// comes out ahead of what is written afterwards.
TEST_F(OutputStreamTest, DiscardedOutputLeavesNothingBehind) {
    setFlushAtLineEnds(false);
    writeText("lost");
    discardOutput();
    EXPECT_FALSE(outputPending());
    writeText("kept");
    flushOutput();
    EXPECT_EQ(takeWrites(), std::vector<std::string>{"kept"});
}

TEST_F(OutputStreamTest, TextLargerThanTheBufferKeepsItsOrder) {
    const std::string big(10000, 'z');
    writeText("head");
    writeText(big.c_str());
    writeText("tail");
    EXPECT_EQ(takeOutput(), "head" + big + "tail");
    // Text that just fits the buffer's 4096 bytes pushes out what waits,
    // then is itself held for the next flush.
    const std::string full(4096, 'f');
    writeText("x");
    writeText(full.c_str());
    EXPECT_EQ(writeCount(), 1);
    flushOutput();
    EXPECT_EQ(takeWrites(), (std::vector<std::string>{"x", full}));
    // Text that fills it exactly waits for the flush with what was there.
    writeText(std::string(4095, 'a').c_str());
    writeText("b");
    EXPECT_EQ(writeCount(), 0);
    flushOutput();
    EXPECT_EQ(takeWrites(), std::vector<std::string>{std::string(4095, 'a') + "b"});
}

} // namespace
