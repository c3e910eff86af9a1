#include "common/Logger.h"

#include <gtest/gtest.h>

#include <string>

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

TEST(LoggerTest, LogfCutsTextAt2047Characters) {
    // Lengths of the text before its "\n": 2046 fits with its line break,
    // 2047 loses the line break, longer ones lose more.
    for (size_t length : {size_t{10}, size_t{2046}, size_t{2047}, size_t{5000}}) {
        std::string text(length, 'a');
        text.back() = 'z';
        testing::internal::CaptureStdout();
        Logger::logf(Logger::INFO, "%s\n", text.c_str());
        Logger::logf(Logger::INFO, "next\n");
        std::string expected = "[TR] " + (text + "\n").substr(0, 2047) + "[TR] next\n";
        EXPECT_EQ(testing::internal::GetCapturedStdout(), expected) << "length " << length;
    }
}

}  // namespace
