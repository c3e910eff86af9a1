#include "server/ChatBudget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kStart = 9'000'000 * kMs;

TEST(ChatBudgetTest, PriceCountsEachControlByteAsItsEscapeInTheLog) {
    static const struct {
        std::string text;
        double price;
    } cases[] = {
        {"", 0},
        {"hello", 5},
        {"caf\xC3\xA9", 5},  // bytes of 128 and more are written as they are
        {std::string("a\nb", 3), 6},
        {std::string("\x00\x1F\x20\x7E\x7F", 5), 4 + 4 + 1 + 1 + 4},
        {std::string(30000, 'x'), 30000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        EXPECT_EQ(ChatBudget::priceOf(c.text), c.price);
    }
}

// A server share that never refuses, so that only the connection's own
// budget judges.
FairShare ampleServerShare(1e12, 1e12);

// Lines at `everyMs` apart, each `text`; returns which went.
std::vector<bool> send(ChatBudget& budget, int64_t& now, int lines, int64_t everyMs, const std::string& text) {
    std::vector<bool> went;
    for (int i = 0; i < lines; ++i) {
        now += everyMs * kMs;
        went.push_back(budget.admit(text, now, {ampleServerShare, static_cast<double>(text.size()), 1}));
    }
    return went;
}

int passed(const std::vector<bool>& went) { return static_cast<int>(std::count(went.begin(), went.end(), true)); }

// A fast typist for ten minutes: a short line every second and a half, and
// now and then a quick run of five one-word lines, or a long pasted one.
TEST(ChatBudgetTest, FastHumanTypistNeverMeetsIt) {
    ChatBudget budget;
    int64_t now = kStart;
    int lines = 0;
    int went = 0;
    for (int minute = 0; minute < 10; ++minute) {
        for (const auto& run : {send(budget, now, 30, 1500, std::string(64, 'a')), send(budget, now, 5, 300, "ok"),
                                send(budget, now, 1, 2000, std::string(4000, 'p'))}) {
            lines += static_cast<int>(run.size());
            went += passed(run);
        }
    }
    EXPECT_EQ(went, lines);
}

// A paste of as many lines as the burst goes whole; beyond it, a line a
// half second.
TEST(ChatBudgetTest, BurstOfLinesGoesAndTheRestAtTheRate) {
    ChatBudget budget;
    int64_t now = kStart;
    const int burst = static_cast<int>(ChatBudget::kLineBurst);
    const std::vector<bool> paste = send(budget, now, burst + 10, 0, "spam");
    EXPECT_EQ(passed(paste), burst);
    EXPECT_FALSE(paste[burst]);
    // Half a second pays for one line.
    EXPECT_EQ(send(budget, now, 1, 250, "x"), std::vector<bool>{false});
    EXPECT_EQ(send(budget, now, 1, 250, "x"), std::vector<bool>{true});
    EXPECT_EQ(send(budget, now, 1, 0, "x"), std::vector<bool>{false});
}

// A flooder of 30 KB lines: the first goes, and the next only once its
// bytes are paid for, about 29 s later; so an observer gets 30 KB in 5 s.
TEST(ChatBudgetTest, LongLinesArePaidForInBytes) {
    ChatBudget budget;
    int64_t now = kStart;
    const std::string line(30000, 'x');
    const std::vector<bool> first = send(budget, now, 50, 100, line);  // 5 s
    EXPECT_TRUE(first[0]);
    EXPECT_EQ(passed(first), 1);

    // 30,000 bytes at 1 KiB a second: 29.3 s after the first line the
    // bucket is full again (5 s of it have passed).
    EXPECT_EQ(send(budget, now, 1, 24000, line), std::vector<bool>{false});
    EXPECT_EQ(send(budget, now, 1, 500, line), std::vector<bool>{true});
    // A short line right behind it is refused too: the debt comes first.
    EXPECT_EQ(send(budget, now, 1, 0, "hi"), std::vector<bool>{false});
}

// The server's share refuses on its own, and a line it refuses costs the
// connection's budget nothing.
TEST(ChatBudgetTest, AServerShareRefusesTooAtNoCost) {
    ChatBudget budget;
    int64_t now = kStart;
    const int burst = static_cast<int>(ChatBudget::kLineBurst);
    FairShare server(0, 100);  // never paid off: 100 bytes in all
    EXPECT_TRUE(budget.admit("first", now, {server, 60, 1}));
    EXPECT_FALSE(budget.admit("second", now, {server, 60, 1}));
    EXPECT_TRUE(budget.drawing(now));
    EXPECT_FALSE(budget.full(now));
    // Only the line that went was charged to the connection.
    EXPECT_EQ(passed(send(budget, now, burst, 0, "x")), burst - 1);
}

// Full again once its own buckets and what it drew on the server's share are
// paid for.
TEST(ChatBudgetTest, FullAgainOnceEverythingIsPaidFor) {
    ChatBudget budget;
    int64_t now = kStart;
    FairShare server(20, 1000);  // 20 bytes a second
    EXPECT_TRUE(budget.admit("x", now, {server, 100, 1}));
    // The line bucket is full again after half a second, the byte bucket
    // at once; the 100 bytes drawn on the share take five seconds, half
    // the time the connection counts as drawing on it, so only the debt
    // can hold the budget back here.
    now += 5'000 * kMs - kMs;
    EXPECT_FALSE(budget.full(now));
    now += kMs;
    EXPECT_TRUE(budget.full(now));
}

}  // namespace
