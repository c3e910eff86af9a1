#include "server/ChatBudget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Verdict = ChatBudget::Verdict;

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

// Lines at `everyMs` apart, each `text`; returns the verdicts.
std::vector<Verdict> send(ChatBudget& budget, int64_t& now, int lines, int64_t everyMs, const std::string& text) {
    std::vector<Verdict> verdicts;
    for (int i = 0; i < lines; ++i) {
        now += everyMs * kMs;
        verdicts.push_back(budget.admit(text, now));
    }
    return verdicts;
}

int count(const std::vector<Verdict>& verdicts, Verdict which) {
    int n = 0;
    for (Verdict v : verdicts) n += v == which ? 1 : 0;
    return n;
}

// A fast typist for ten minutes: a short line every second and a half, and
// now and then a quick run of five one-word lines, or a long pasted one.
TEST(ChatBudgetTest, FastHumanTypistNeverMeetsIt) {
    ChatBudget budget;
    budget.reset(kStart);
    int64_t now = kStart;
    std::vector<Verdict> verdicts;
    for (int minute = 0; minute < 10; ++minute) {
        for (const Verdict v : send(budget, now, 30, 1500, std::string(64, 'a'))) verdicts.push_back(v);
        for (const Verdict v : send(budget, now, 5, 300, "ok")) verdicts.push_back(v);
        for (const Verdict v : send(budget, now, 1, 2000, std::string(4000, 'p'))) verdicts.push_back(v);
    }
    EXPECT_EQ(count(verdicts, Verdict::Pass), static_cast<int>(verdicts.size()));
}

TEST(ChatBudgetTest, BurstOfLinesIsCutAndTheSenderToldOncePerRun) {
    ChatBudget budget;
    budget.reset(kStart);
    int64_t now = kStart;
    const int burst = static_cast<int>(ChatBudget::kLineBurst);
    std::vector<Verdict> verdicts = send(budget, now, burst + 10, 0, "spam");
    EXPECT_EQ(count(verdicts, Verdict::Pass), burst);
    EXPECT_EQ(verdicts[burst], Verdict::DropAndTell);
    EXPECT_EQ(count(verdicts, Verdict::Drop), 9);

    // Half a second pays for one line; the run of drops after it is a new
    // one, so the sender is told again.
    EXPECT_EQ(send(budget, now, 1, 250, "x"), std::vector<Verdict>{Verdict::Drop});
    EXPECT_EQ(send(budget, now, 3, 0, "x"), (std::vector<Verdict>{Verdict::Drop, Verdict::Drop, Verdict::Drop}));
    EXPECT_EQ(send(budget, now, 1, 250, "x"), std::vector<Verdict>{Verdict::Pass});
    EXPECT_EQ(send(budget, now, 2, 0, "x"), (std::vector<Verdict>{Verdict::DropAndTell, Verdict::Drop}));
}

// A flooder of 30 KB lines: the first goes, and the next only once its
// bytes are paid for, about 15 s later; so an observer gets 30 KB in 5 s.
TEST(ChatBudgetTest, LongLinesArePaidForInBytes) {
    ChatBudget budget;
    budget.reset(kStart);
    int64_t now = kStart;
    const std::string line(30000, 'x');
    const std::vector<Verdict> first = send(budget, now, 50, 100, line);  // 5 s
    EXPECT_EQ(first[0], Verdict::Pass);
    EXPECT_EQ(first[1], Verdict::DropAndTell);
    EXPECT_EQ(count(first, Verdict::Pass), 1);
    EXPECT_EQ(count(first, Verdict::DropAndTell), 1);

    // 30,000 bytes at 2 KiB a second: 14.65 s after the first line the
    // bucket is full again (5 s of it have passed).
    EXPECT_EQ(send(budget, now, 1, 9500, line), std::vector<Verdict>{Verdict::Drop});
    EXPECT_EQ(send(budget, now, 1, 300, line), std::vector<Verdict>{Verdict::Pass});
    // A short line right behind it is refused too: the debt comes first.
    EXPECT_EQ(send(budget, now, 1, 0, "hi"), std::vector<Verdict>{Verdict::DropAndTell});
}

TEST(ChatBudgetTest, ResetStartsAfresh) {
    ChatBudget budget;
    budget.reset(kStart);
    int64_t now = kStart;
    send(budget, now, 1, 0, std::string(30000, 'x'));
    EXPECT_EQ(send(budget, now, 1, 0, "x"), std::vector<Verdict>{Verdict::DropAndTell});
    budget.reset(now);
    EXPECT_EQ(send(budget, now, 1, 0, "x"), std::vector<Verdict>{Verdict::Pass});
}

}  // namespace
