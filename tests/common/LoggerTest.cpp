#include "common/Logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/LogChannel.h"
#include "tests/common/LogCapture.h"
#include "tests/common/StdoutCapture.h"

namespace {

TEST(LoggerTest, LogWritesTagBlankMessageAndLineBreak) {
    static const struct {
        int level;
        const char* message;
        const char* expected;
    } cases[] = {
        {Logger::INFO, "hello", "[TR] hello\n"},
        {Logger::DEBUG, "hello", "[DEBUG] hello\n"},
        {Logger::ERROR, "hello", "[ERROR] hello\n"},
        {Logger::NET, "hello", "[NET] hello\n"},
        {Logger::WARNING, "hello", "[WARNING] hello\n"},
        {0, "hello", "[NULL] hello\n"},
        {7, "hello", "[NULL] hello\n"},
        {-1, "hello", "[NULL] hello\n"},
        // The line break is added even after one of the message's own.
        {Logger::ERROR, "Stopping\n", "[ERROR] Stopping\n\n"},
        {Logger::INFO, "", "[TR] \n"},
    };
    for (const auto& c : cases) {
        logtest::beginStdoutCapture();
        Logger::log(c.level, c.message);
        EXPECT_EQ(logtest::endStdoutCapture(), c.expected)
            << "level " << c.level << ", message \"" << c.message << "\"";
    }
}

TEST(LoggerTest, LogfAddsNoLineBreak) {
    logtest::beginStdoutCapture();
    Logger::logf(Logger::NET, "Handshake done for ID %d\n", 7);
    Logger::logf(Logger::INFO, "%s", "reply");
    Logger::logf(9, "%02X%%", 0x0A);
    EXPECT_EQ(logtest::endStdoutCapture(), "[NET] Handshake done for ID 7\n[TR] reply[NULL] 0A%");
}

TEST(LoggerTest, LogfCutsTextAt2047CharactersAndKeepsTheFormatsLineBreaks) {
    // Lengths of the text before the format's line breaks: 2046 fits with
    // one line break; longer ones are cut so that the text and its line
    // breaks make 2047 characters.
    static const struct {
        size_t length;
        const char* format;
        size_t kept;  // characters of the text written
    } cases[] = {
        {10, "%s\n", 10},
        {2046, "%s\n", 2046},
        {2047, "%s\n", 2046},
        {5000, "%s\n", 2046},
        {5000, "%s\n\n\n", 2044},
        {2047, "%s", 2047},  // a format without line breaks has none to keep
        {5000, "%s", 2047},
    };
    for (const auto& c : cases) {
        std::string text(c.length, 'a');
        text.back() = 'z';
        logtest::beginStdoutCapture();
        Logger::logf(Logger::INFO, c.format, text.c_str());
        Logger::logf(Logger::INFO, "next\n");
        const std::string breaks(std::string(c.format).size() - 2, '\n');
        const std::string expected = "[TR] " + text.substr(0, c.kept) + breaks + "[TR] next\n";
        EXPECT_EQ(logtest::endStdoutCapture(), expected)
            << "length " << c.length << ", format " << c.format;
    }
}

TEST(LoggerTest, ControlCharactersAreEscapedButTheCallersOwnLineBreaksAreNot) {
    const struct {
        const char* name;
        std::function<void()> write;
        const char* expected;
    } cases[] = {
        {"forged line in a name",
         [] { Logger::logf(Logger::INFO, "Login request: %s (v%d)\n", "x\n[TR] Opx is now a operator", 4); },
         "[TR] Login request: x\\x0A[TR] Opx is now a operator (v4)\n"},
        {"chat text ending in a line break",
         [] { Logger::logf(Logger::INFO, "[CHAT] <%s> %s\n", "Al", "hi\n"); },
         "[TR] [CHAT] <Al> hi\\x0A\n"},
        {"an argument's line break at the very end",
         [] { Logger::logf(Logger::INFO, "%s", "reply\n"); },
         "[TR] reply\\x0A"},
        {"every kind of control character",
         [] { Logger::logf(Logger::WARNING, "%s|\n", "\x01\t\r\x1B[2J\x1F\x7F"); },
         "[WARNING] \\x01\\x09\\x0D\\x1B[2J\\x1F\\x7F|\n"},
        {"bytes from 0x80 up are text",
         [] { Logger::logf(Logger::INFO, "%s\n", "caf\xC3\xA9 \xFF~"); },
         "[TR] caf\xC3\xA9 \xFF~\n"},
        {"log keeps its message's trailing line breaks",
         [] { Logger::log(Logger::ERROR, "a\nb\r\n\n"); },
         "[ERROR] a\\x0Ab\\x0D\n\n\n"},
        {"log of line breaks only", [] { Logger::log(Logger::INFO, "\n\n"); }, "[TR] \n\n\n"},
        {"logf of a line break only", [] { Logger::logf(Logger::INFO, "\n"); }, "[TR] \n"},
    };
    for (const auto& c : cases) {
        logtest::beginStdoutCapture();
        c.write();
        EXPECT_EQ(logtest::endStdoutCapture(), c.expected) << c.name;
    }
}

TEST(LoggerTest, LinesOfConcurrentWritersNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    // Long enough that the pieces of a line written one by one would let
    // other threads in.
    const std::string filler(300, '.');
    logtest::beginStdoutCapture();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &filler] {
            for (int i = 0; i < kLines; ++i) {
                if (i % 2 == 0) {
                    Logger::logf(Logger::NET, "thread %d line %d %s\n", t, i, filler.c_str());
                } else {
                    const std::string message =
                        "thread " + std::to_string(t) + " line " + std::to_string(i) + " " + filler;
                    Logger::log(Logger::INFO, message.c_str());
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    const std::string output = logtest::endStdoutCapture();

    // The lines come to about a megabyte, the buffer's size: a writer that
    // falls behind may have to drop some, and then says how many.
    const std::regex whole("\\[(NET|TR)\\] thread \\d line \\d+ \\.{300}");
    const std::regex report("\\[WARNING\\] Dropped (\\d+) log lines?: standard output was not being read");
    std::istringstream lines(output);
    std::string line;
    int count = 0;
    int dropped = 0;
    std::smatch match;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, match, report)) {
            dropped += std::stoi(match[1]);
            continue;
        }
        ++count;
        ASSERT_TRUE(std::regex_match(line, whole)) << "line " << count << ": " << line;
    }
    EXPECT_EQ(count + dropped, kThreads * kLines);
}

TEST(LoggerTest, PrintWritesTextAsItIsAmongTheLogLines) {
    logtest::beginStdoutCapture();
    Logger::log(Logger::INFO, "Server input running.\n");
    Logger::print("Input 'stop' to stop...\n");
    Logger::logf(Logger::INFO, "%s", "a reply without a line break");
    Logger::print("\x01 as it is");
    Logger::log(Logger::INFO, "Saving level...\n");
    EXPECT_EQ(logtest::endStdoutCapture(),
              "[TR] Server input running.\n\n"
              "Input 'stop' to stop...\n"
              "[TR] a reply without a line break\x01 as it is"
              "[TR] Saving level...\n\n");
}

TEST(LoggerTest, ErrorLineGoesToStandardErrorWithALineBreak) {
    Logger::flush(logtest::kFlushWait);
    testing::internal::CaptureStderr();
    Logger::errorLine("File level.dat not found for reading.");
    Logger::errorLine("Invalid level file format or version.");
    Logger::flush(logtest::kFlushWait);
    // The capture is read back as text, so a CR LF on Windows reads as "\n".
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "File level.dat not found for reading.\nInvalid level file format or version.\n");
}

// LogCapture reads the real standard output, which the Logger's writer
// thread and GoogleTest both write to.

TEST(LogCaptureTest, HoldsWhatReachedStandardOutputDuringItsLifeAndNothingElse) {
    logtest::beginStdoutCapture();
    testing::internal::CaptureStderr();
    Logger::log(Logger::INFO, "before");
    std::string held;
    {
        logtest::LogCapture capture;
        Logger::logf(Logger::WARNING, "during %d\n", 1);
        Logger::print("Input 'stop' to stop...\n");
        Logger::errorLine("to standard error all the same");
        // What the C runtime prints, as GoogleTest does, once the Logger's
        // lines are out.
        Logger::flush(logtest::kFlushWait);
        std::printf("printed\n");
        std::fflush(stdout);
        Logger::log(Logger::INFO, "last");
        held = capture.text();
    }
    Logger::log(Logger::INFO, "after");
    EXPECT_EQ(logtest::endStdoutCapture(), "[TR] before\n[TR] after\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to standard error all the same\n");
    EXPECT_EQ(held, "[WARNING] during 1\nInput 'stop' to stop...\nprinted\n[TR] last\n");
}

TEST(LogCaptureTest, TheEndOfANestedCaptureGivesStandardOutputBackToTheOneBefore) {
    logtest::LogCapture outer;
    Logger::log(Logger::INFO, "outer 1");
    std::string inner;
    {
        logtest::LogCapture capture;
        Logger::log(Logger::INFO, "inner");
        inner = capture.text();
    }
    Logger::log(Logger::INFO, "outer 2");
    EXPECT_EQ(inner, "[TR] inner\n");
    EXPECT_EQ(outer.text(), "[TR] outer 1\n[TR] outer 2\n");
}

TEST(LogCaptureTest, TakesFarMoreThanAPipeHoldsWhileNobodyAsksForIt) {
    // About 600 kB, many times what a pipe holds and less than the Logger's
    // buffer, so no line may be dropped: the capture reads them as they
    // come, or the Logger's writer would stall on a full pipe and the last
    // line never arrive.
    constexpr int kLines = 6000;
    const std::string filler(90, '.');
    logtest::LogCapture capture;
    std::string expected;
    for (int i = 0; i < kLines; ++i) {
        Logger::logf(Logger::NET, "line %d %s\n", i, filler.c_str());
        expected += "[NET] line " + std::to_string(i) + " " + filler + "\n";
    }
    ASSERT_TRUE(capture.waitFor("line " + std::to_string(kLines - 1) + " "));
    const std::string text = capture.text();
    EXPECT_EQ(text.size(), expected.size());
    const auto differs = std::mismatch(text.begin(), text.end(), expected.begin(), expected.end()).first;
    EXPECT_TRUE(text == expected) << "differs from byte " << differs - text.begin();
}

TEST(LogCaptureTest, TextAskedForWhileLinesArriveIsWhatCameSoFar) {
    // text() reads the pipe up to a mark of its own, which lands among the
    // Logger's bytes wherever they are at the time; the mark never shows,
    // and no byte around it is lost or moved. The lines come to about
    // 700 kB, less than the Logger's buffer, so none is dropped.
    constexpr int kLines = 20000;
    std::string expected;
    for (int i = 0; i < kLines; ++i) expected += "[TR] line " + std::to_string(i) + " of a steady stream\n";
    logtest::LogCapture capture;
    std::atomic<bool> done{false};
    std::thread writer([&done] {
        for (int i = 0; i < kLines; ++i) Logger::logf(Logger::INFO, "line %d of a steady stream\n", i);
        done = true;
    });
    // Each read holds the one before and goes on as the lines were logged.
    // At least one read, however soon the writer is done.
    std::string before;
    bool consistent = true;
    int reads = 0;
    do {
        const std::string now = capture.text();
        consistent = now.compare(0, before.size(), before) == 0 && expected.compare(0, now.size(), now) == 0;
        EXPECT_TRUE(consistent) << "read " << reads << " of " << now.size() << " bytes after " << before.size()
                                << ", ending: " << now.substr(now.size() - std::min<size_t>(now.size(), 200));
        before = now;
        ++reads;
    } while (consistent && !done);
    writer.join();
    EXPECT_EQ(capture.text(), expected);
}

// A stream that the test holds shut: a write waits until the test lets
// bytes through (allow, or release for all of them), then takes at most
// chunk bytes of those.
class GatedSink final : public LogSink {
public:
    explicit GatedSink(bool open = false, std::size_t chunk = SIZE_MAX) : budget(open ? SIZE_MAX : 0), chunk(chunk) {}

    std::size_t write(const char* data, std::size_t size) override {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return budget > 0; });
        const std::size_t taken = std::min({size, chunk, budget});
        if (budget != SIZE_MAX) budget -= taken;
        text.append(data, taken);
        return taken;
    }
    void allow(std::size_t bytes) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            budget += bytes;
        }
        changed.notify_all();
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            budget = SIZE_MAX;
        }
        changed.notify_all();
    }
    std::string written() {
        std::lock_guard<std::mutex> lock(mutex);
        return text;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t budget;  // bytes the stream may still take; SIZE_MAX: any
    const std::size_t chunk;
    std::string text;
};

// A line of exactly 100 bytes.
std::string line100(int number) {
    std::string line = "line " + std::to_string(number) + " ";
    line.resize(99, '.');
    return line + "\n";
}

std::string reportOf(int count) {
    return "[WARNING] Dropped " + std::to_string(count) + (count == 1 ? " log line" : " log lines") +
           ": test stream was not being read\n";
}

constexpr std::chrono::milliseconds kWait{10000};

TEST(LogChannelTest, AStalledStreamCostsLinesThatAreCountedAndReported) {
    // Appends never wait for the stream: what fits is kept, the rest is
    // dropped, and once the stream moves again one line reports the drops,
    // at the place where they happened.
    static const struct {
        int appended;
        int kept;  // of 1000 bytes, 10 lines fit
    } cases[] = {{5, 5}, {10, 10}, {11, 10}, {25, 10}, {1000, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.appended);
        GatedSink sink;
        LogChannel channel(sink, 1000, "test stream");
        std::string expected;
        for (int i = 0; i < c.appended; ++i) {
            const bool taken = channel.append(line100(i));
            EXPECT_EQ(taken, i < c.kept) << i;
            if (taken) expected += line100(i);
        }
        sink.release();
        if (c.appended > c.kept) expected += reportOf(c.appended - c.kept);
        ASSERT_TRUE(channel.flush(kWait));
        EXPECT_EQ(sink.written(), expected);
        // The count starts again after a report.
        EXPECT_TRUE(channel.append("after\n"));
        ASSERT_TRUE(channel.flush(kWait));
        EXPECT_EQ(sink.written(), expected + "after\n");
    }
}

TEST(LogChannelTest, ALineThatFindsNoRoomBesideTheReportIsDroppedToo) {
    GatedSink sink;
    LogChannel channel(sink, 1000, "test stream");
    for (int i = 0; i < 12; ++i) channel.append(line100(i));
    // 50 bytes free at most: too few for the report, so a short line is
    // refused however far the writer has got.
    sink.allow(50);
    EXPECT_FALSE(channel.append("short\n"));
    sink.release();
    ASSERT_TRUE(channel.flush(kWait));
    EXPECT_TRUE(channel.append("after\n"));
    ASSERT_TRUE(channel.flush(kWait));
    std::string expected;
    for (int i = 0; i < 10; ++i) expected += line100(i);
    EXPECT_EQ(sink.written(), expected + reportOf(3) + "after\n");
}

TEST(LogChannelTest, TextsArriveWholeInOrderOrCounted) {
    // Four threads log into a small buffer whose stream takes seven bytes a
    // write, so the ring wraps and fills again and again. Every line a
    // thread handed over arrives whole and in that thread's order; every
    // one it was refused is counted in a report.
    constexpr int kThreads = 4;
    constexpr int kLines = 2000;
    GatedSink sink(true, 7);
    std::vector<std::vector<int>> taken(kThreads);
    {
        LogChannel channel(sink, 512, "test stream");
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t, &channel, &taken] {
                for (int i = 0; i < kLines; ++i) {
                    if (channel.append("t" + std::to_string(t) + " " + std::to_string(i) + " ........\n")) {
                        taken[t].push_back(i);
                    }
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        ASSERT_TRUE(channel.flush(kWait));
    }
    int refused = 0;
    for (const auto& lines : taken) refused += kLines - static_cast<int>(lines.size());

    const std::regex whole("t(\\d) (\\d+) \\.{8}");
    const std::regex report("\\[WARNING\\] Dropped (\\d+) log lines?: test stream was not being read");
    std::vector<std::vector<int>> arrived(kThreads);
    int reported = 0;
    std::istringstream lines(sink.written());
    std::string line;
    std::smatch match;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, match, report)) {
            reported += std::stoi(match[1]);
        } else {
            ASSERT_TRUE(std::regex_match(line, match, whole)) << line;
            arrived[std::stoi(match[1])].push_back(std::stoi(match[2]));
        }
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(arrived[t], taken[t]) << "thread " << t;
    EXPECT_EQ(reported, refused);
}

TEST(LogChannelTest, FlushGivesUpAtItsTimeOutWhileTheStreamStalls) {
    GatedSink sink;
    LogChannel channel(sink, 1000, "test stream");
    channel.append("waiting\n");
    EXPECT_FALSE(channel.flush(std::chrono::milliseconds(50)));
    EXPECT_EQ(sink.written(), "");
    sink.release();
    EXPECT_TRUE(channel.flush(kWait));
    EXPECT_EQ(sink.written(), "waiting\n");
}

TEST(LogChannelTest, ATextLongerThanTheWholeBufferIsCounted) {
    GatedSink sink(true);
    LogChannel channel(sink, 1000, "test stream");
    EXPECT_FALSE(channel.append(std::string(1001, 'x')));
    // Nothing else is waiting, so flush itself puts the report in.
    ASSERT_TRUE(channel.flush(kWait));
    EXPECT_TRUE(channel.append(std::string(999, 'y') + "\n"));
    ASSERT_TRUE(channel.flush(kWait));
    EXPECT_EQ(sink.written(), reportOf(1) + std::string(999, 'y') + "\n");
}

// A stream that fails for good, as a closed standard output does.
class BrokenSink final : public LogSink {
public:
    std::size_t write(const char*, std::size_t) override {
        ++writes;
        return 0;
    }
    std::atomic<int> writes{0};
};

TEST(LogChannelTest, AStreamThatCannotBeWrittenLosesItsTextAndHoldsUpNothing) {
    BrokenSink sink;
    LogChannel channel(sink, 1000, "test stream");
    // Three times the buffer: each line's bytes are given up after one
    // failed write, never retried, so the room comes back.
    for (int i = 0; i < 30; ++i) {
        EXPECT_TRUE(channel.append(line100(i))) << i;
        EXPECT_TRUE(channel.flush(kWait)) << i;
    }
    EXPECT_EQ(sink.writes.load(), 30);
}

TEST(LogChannelTest, DestructionWritesWhatIsLeft) {
    GatedSink sink(false, 3);
    {
        LogChannel channel(sink, 1000, "test stream");
        channel.append("first\n");
        EXPECT_TRUE(channel.append(std::string_view()));  // nothing to copy, not even a pointer
        channel.append("second\n");
        sink.release();
    }
    EXPECT_EQ(sink.written(), "first\nsecond\n");
}

}  // namespace
