#include "common/Logger.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
        testing::internal::CaptureStdout();
        Logger::log(c.level, c.message);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected)
            << "level " << c.level << ", message \"" << c.message << "\"";
    }
}

TEST(LoggerTest, LogfAddsNoLineBreak) {
    testing::internal::CaptureStdout();
    Logger::logf(Logger::NET, "Handshake done for ID %d\n", 7);
    Logger::logf(Logger::INFO, "%s", "reply");
    Logger::logf(9, "%02X%%", 0x0A);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[NET] Handshake done for ID 7\n[TR] reply[NULL] 0A%");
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
        testing::internal::CaptureStdout();
        Logger::logf(Logger::INFO, c.format, text.c_str());
        Logger::logf(Logger::INFO, "next\n");
        const std::string breaks(std::string(c.format).size() - 2, '\n');
        const std::string expected = "[TR] " + text.substr(0, c.kept) + breaks + "[TR] next\n";
        EXPECT_EQ(testing::internal::GetCapturedStdout(), expected)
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
        testing::internal::CaptureStdout();
        c.write();
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected) << c.name;
    }
}

TEST(LoggerTest, LinesOfConcurrentWritersNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    // Long enough that the pieces of a line written one by one would let
    // other threads in.
    const std::string filler(300, '.');
    testing::internal::CaptureStdout();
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
    std::fflush(stdout);
    const std::string output = testing::internal::GetCapturedStdout();

    const std::regex whole("\\[(NET|TR)\\] thread \\d line \\d+ \\.{300}");
    std::istringstream lines(output);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        ASSERT_TRUE(std::regex_match(line, whole)) << "line " << count << ": " << line;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
