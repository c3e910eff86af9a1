#include "platform/Console.h"
#include "tests/support/StandardInputPipe.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using Result = platform::ConsoleInput::Result;

// A reader of a pipe that the test writes into as standard input.
class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(input_.active());
        console_ = platform::openStandardInput();
    }
    void TearDown() override {
        // The reader first: it may still read the pipe.
        console_.reset();
    }

    // Every line up to the end of input, and that end.
    std::vector<std::string> readAll() {
        std::vector<std::string> lines;
        std::string line;
        Result result;
        while ((result = console_->readLine(line)) == Result::Line) lines.push_back(line);
        EXPECT_EQ(result, Result::End);
        EXPECT_EQ(console_->readLine(line), Result::End) << "the end holds";
        return lines;
    }

    StandardInputPipe input_;
    std::unique_ptr<platform::ConsoleInput> console_;
};

TEST_F(ConsoleTest, LinesComeWholeInOrderAndTheLastNeedsNoBreak) {
    // Written in pieces that split lines, as a slow typist or a pipe would;
    // one line is longer than any one read.
    const std::string longLine(5000, 'x');
    for (const std::string& piece : {std::string("st"), std::string("op\nsay hel"), std::string("lo\n\n"), longLine,
                                     std::string("\nlast")})
        ASSERT_TRUE(input_.write(piece));
    input_.closeWriter();
    const std::vector<std::string> expected = {"stop", "say hello", "", longLine, "last"};
    EXPECT_EQ(readAll(), expected);
}

TEST_F(ConsoleTest, ACarriageReturnBeforeTheBreakIsDroppedOnWindowsOnly) {
    ASSERT_TRUE(input_.write("stop\r\nsay a\rb\r\n\r\nlast\r"));
    input_.closeWriter();
#ifdef _WIN32
    const std::vector<std::string> expected = {"stop", "say a\rb", "", "last"};
#else
    const std::vector<std::string> expected = {"stop\r", "say a\rb\r", "\r", "last\r"};
#endif
    EXPECT_EQ(readAll(), expected);
}

TEST_F(ConsoleTest, InputThatEndsAtOnceGivesOnlyTheEnd) {
    input_.closeWriter();
    EXPECT_TRUE(readAll().empty());
}

TEST_F(ConsoleTest, AnInterruptEndsAReadThatWaitsForALineAndEveryLaterOne) {
    ASSERT_TRUE(input_.write("first\nhalf a li"));
    std::string line;
    ASSERT_EQ(console_->readLine(line), Result::Line);
    EXPECT_EQ(line, "first");
    // The writer stays open: without the interrupt this read waits for ever.
    auto blocked = std::async(std::launch::async, [this] {
        std::string rest;
        return std::make_pair(console_->readLine(rest), rest);
    });
    console_->interrupt();
    const auto [result, rest] = blocked.get();
    EXPECT_EQ(result, Result::Interrupted);
    EXPECT_EQ(rest, "");
    ASSERT_TRUE(input_.write("ne\n"));
    EXPECT_EQ(console_->readLine(line), Result::Interrupted);
}

TEST_F(ConsoleTest, AnInterruptHoldsBackLinesAlreadyRead) {
    // One write, so the first read very likely takes both lines at once.
    ASSERT_TRUE(input_.write("first\nsecond\n"));
    std::string line;
    ASSERT_EQ(console_->readLine(line), Result::Line);
    EXPECT_EQ(line, "first");
    console_->interrupt();
    EXPECT_EQ(console_->readLine(line), Result::Interrupted);
}

}  // namespace
