/*
 * Tests platform::ConsoleInput, opened by openStandardInput on a pipe that StandardInputPipe puts
 * in place of standard input, and platform::LineBuffer, which turns pieces of input into lines.
 * readLine fills its argument and returns Line, CutLine for a line cut at
 * LineBuffer::kMaxLineLength, Interrupted once interrupt() has been called, or End; readAll loops
 * until a result other than Line and expects End. Writes larger than the pipe holds run on a
 * second thread so the reader drains it meanwhile. The LineBuffer cases call append() and end()
 * directly and take lines until Nothing comes.
 */
#include "platform/Console.h"
#include "tests/support/StandardInputPipe.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Result = platform::ConsoleInput::Result;

// A reader of a pipe that the test writes into as standard input.
class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pipe is in place before standard input is opened, so the console reads the test's
        // writes.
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
        // After End, a further read gives End again rather than waiting or giving Line.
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
    // "st" and "op\n" make "stop", "say hel" and "lo\n" make "say hello", the next "\n" is an
    // empty line, and "last" has no break.
    for (const std::string& piece : {std::string("st"), std::string("op\nsay hel"), std::string("lo\n\n"), longLine,
                                     std::string("\nlast")})
        ASSERT_TRUE(input_.write(piece));
    // Closing the writer ends the input, which is what releases "last" without a break.
    input_.closeWriter();
    const std::vector<std::string> expected = {"stop", "say hello", "", longLine, "last"};
    EXPECT_EQ(readAll(), expected);
}

TEST_F(ConsoleTest, ACarriageReturnBeforeTheBreakIsDroppedOnWindowsOnly) {
    ASSERT_TRUE(input_.write("stop\r\nsay a\rb\r\n\r\nlast\r"));
    input_.closeWriter();
#ifdef _WIN32
    // On Windows a CR goes only where it ends a line, before a break or at the end; the CR inside
    // "say a\rb" stays. Elsewhere every CR stays.
    const std::vector<std::string> expected = {"stop", "say a\rb", "", "last"};
#else
    const std::vector<std::string> expected = {"stop\r", "say a\rb\r", "\r", "last\r"};
#endif
    EXPECT_EQ(readAll(), expected);
}

TEST_F(ConsoleTest, ALineLongerThanTheLimitComesCutAndItsRestNever) {
    constexpr std::size_t limit = platform::LineBuffer::kMaxLineLength;
    // More than the pipe holds: written while the reader reads.
    auto writing = std::async(std::launch::async, [this] {
        // The z's fill the line exactly to the limit; the 100000 r's are its rest, skipped up to
        // the break, after which "stop" comes whole.
        const bool ok = input_.write(std::string(limit, 'z') + std::string(100000, 'r') + "\nstop\n");
        input_.closeWriter();
        return ok;
    });
    std::string line;
    // The cut line is handed out at once, without waiting for its break.
    ASSERT_EQ(console_->readLine(line), Result::CutLine);
    EXPECT_EQ(line, std::string(limit, 'z'));
    ASSERT_EQ(console_->readLine(line), Result::Line);
    EXPECT_EQ(line, "stop");
    EXPECT_EQ(console_->readLine(line), Result::End);
    // get() both checks the write and waits for the thread, before TearDown drops the reader.
    EXPECT_TRUE(writing.get());
}

TEST_F(ConsoleTest, InputThatEndsAtOnceGivesOnlyTheEnd) {
    input_.closeWriter();
    EXPECT_TRUE(readAll().empty());
}

TEST_F(ConsoleTest, AnInterruptEndsAReadThatWaitsForALineAndEveryLaterOne) {
    // "half a li" stays buffered: it has no break, so no read can finish it.
    ASSERT_TRUE(input_.write("first\nhalf a li"));
    std::string line;
    ASSERT_EQ(console_->readLine(line), Result::Line);
    EXPECT_EQ(line, "first");
    // The writer stays open: without the interrupt this read waits for ever.
    auto blocked = std::async(std::launch::async, [this] {
        std::string rest;
        return std::make_pair(console_->readLine(rest), rest);
    });
    // The interrupt may land before or after the thread enters readLine; either way the read
    // returns Interrupted.
    console_->interrupt();
    const auto [result, rest] = blocked.get();
    EXPECT_EQ(result, Result::Interrupted);
    // The buffered half line is not handed out.
    EXPECT_EQ(rest, "");
    ASSERT_TRUE(input_.write("ne\n"));
    // A now complete line still gives Interrupted: the interrupt holds for every later read.
    EXPECT_EQ(console_->readLine(line), Result::Interrupted);
}

TEST_F(ConsoleTest, AnInterruptHoldsBackLinesAlreadyRead) {
    // One write, so the first read very likely takes both lines at once.
    ASSERT_TRUE(input_.write("first\nsecond\n"));
    std::string line;
    ASSERT_EQ(console_->readLine(line), Result::Line);
    EXPECT_EQ(line, "first");
    console_->interrupt();
    // "second" is already buffered, yet is not handed out after the interrupt.
    EXPECT_EQ(console_->readLine(line), Result::Interrupted);
}

using Take = platform::LineBuffer::Take;

// Pairs each result with its line, so a whole case compares in one EXPECT_EQ.
struct Taken {
    Take take;
    std::string line;
    bool operator==(const Taken&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Taken& taken) {
    const char* kind = taken.take == Take::Line ? "Line" : taken.take == Take::CutLine ? "CutLine" : "Nothing";
    // Prints the size and only the first 12 bytes, so a failure on a line of the limit's length
    // stays readable.
    return out << kind << "(" << taken.line.size() << " bytes: " << taken.line.substr(0, 12) << ")";
}

// The pieces as the reads bring them, and what comes out of them, in order.
TEST(LineBufferTest, LinesComeWholeAcrossPiecesAndLongOnesCutAtTheLimit) {
    constexpr std::size_t limit = platform::LineBuffer::kMaxLineLength;
    const std::string full(limit, 'a');
    const std::string over(10, 'b');  // past the limit: skipped
    // Each case gives the pieces appended, whether end() follows, and the takes expected in order.
    // An unbroken last line comes out only after end(); a line one byte past the limit comes out
    // cut at once, and its rest is skipped up to its break, across pieces and even when end()
    // comes first.
    const struct {
        const char* what;
        std::vector<std::string> pieces;
        bool ends;
        std::vector<Taken> expected;
    } cases[] = {
        {"lines split across pieces", {"st", "op\nsay hel", "lo\n\n"}, false,
         {{Take::Line, "stop"}, {Take::Line, "say hello"}, {Take::Line, ""}}},
        {"a last line without a break, before the end", {"la", "st"}, false, {}},
        {"a last line without a break, at the end", {"la", "st"}, true, {{Take::Line, "last"}}},
        {"a line of exactly the limit", {full.substr(0, 4096), full.substr(4096) + "\nnext\n"}, false,
         {{Take::Line, full}, {Take::Line, "next"}}},
        {"one byte more: cut before its break has come", {full + "b"}, false, {{Take::CutLine, full}}},
        {"the rest of a cut line, over many pieces, is skipped",
         {full.substr(0, 1000), full.substr(1000) + over, over, over + "\nnext\n"}, false,
         {{Take::CutLine, full}, {Take::Line, "next"}}},
        {"a cut line's rest is skipped up to its break only", {full + over + "\n\nnext"}, true,
         {{Take::CutLine, full}, {Take::Line, ""}, {Take::Line, "next"}}},
        {"the end in the middle of a cut line's rest", {full + over, over}, true, {{Take::CutLine, full}}},
        {"two long lines in one piece", {full + over + "\n" + full + over + "\nend"}, true,
         {{Take::CutLine, full}, {Take::CutLine, full}, {Take::Line, "end"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh buffer per case, so no state carries over.
        platform::LineBuffer buffer;
        for (const std::string& piece : c.pieces) buffer.append(piece.data(), piece.size());
        if (c.ends) buffer.end();
        std::vector<Taken> taken;
        std::string line;
        for (Take take; (take = buffer.takeLine(line)) != Take::Nothing;) taken.push_back({take, line});
        EXPECT_EQ(taken, c.expected);
        // Once Nothing has come, another take gives Nothing again.
        EXPECT_EQ(buffer.takeLine(line), Take::Nothing) << "nothing more comes";
    }
}

}  // namespace
