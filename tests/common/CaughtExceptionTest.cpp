/*
 * Checks that, inside a catch-all handler, caughtText gives the message of a thrown std::exception
 * or any class derived from it, and null for anything else such as an int. It also checks that
 * logCaught writes the formatted error line in the first case and the fallback text in the second.
 */
#include "common/CaughtException.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "tests/common/LogCapture.h"

namespace {

TEST(CaughtExceptionTest, TheTextOfAStandardExceptionOrTheLineForAnyOther) {
    static const struct {
        const char* name;
        std::function<void()> thrower;
        const char* text;  // caughtText, or null
        const char* line;  // what logCaught writes
    } cases[] = {
        {"standard", [] { throw std::runtime_error("disk full"); }, "disk full", "[ERROR] Save error: disk full\n"},
        {"derived", [] { throw std::out_of_range("index 9"); }, "index 9", "[ERROR] Save error: index 9\n"},
        {"other", [] { throw 42; }, nullptr, "[ERROR] Unknown save error.\n"},
    };
    for (const auto& c : cases) {
        // Made anew before each throw, so it holds only the line that this case's logCaught
        // writes.
        const logtest::LogCapture capture;
        try {
            c.thrower();
        } catch (...) {
            const char* text = caughtText();
            if (c.text) {
                ASSERT_NE(text, nullptr) << c.name;
                EXPECT_EQ(std::string(text), c.text) << c.name;
            } else {
                EXPECT_EQ(text, nullptr) << c.name;
            }
            // Called while the exception is still being handled inside the catch block: the
            // runtime_error case gives "[ERROR] Save error: disk full", while the thrown 42 gives
            // the second text as it stands.
            logCaught("Save error: %s\n", "Unknown save error.");
        }
        EXPECT_EQ(capture.text(), c.line) << c.name;
    }
}

}  // namespace
