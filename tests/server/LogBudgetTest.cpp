#include "server/LogBudget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kStart = 7'000 * kSecond;
constexpr int kFull = LogBudget::kLinesInFull;
static_assert(LogBudget::kIntervalNanos == 10 * kSecond, "the runs below count in intervals of 10 s");

// What a run does at one moment: offers `lines` lines (admit) and counts
// how many were written, or asks for the summary that is due (takeDue), or
// for everything held when the budget's record is forgotten (takeHeld).
enum class Action { Lines, Due, Held };

struct Step {
    int64_t atSeconds;  // since the start of the run
    Action action;
    int lines;           // for Lines
    int64_t expected;    // lines written for Lines, the count for Due and Held
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

TEST(LogBudgetTest, RunsOfLinesAndSummaries) {
    static const Scenario runs[] = {
        {"a client that causes a line now and then always has it written",
         {{0, Action::Lines, 2, 2}, {9, Action::Lines, 3, 3}, {10, Action::Due, 0, 0},
          {11, Action::Lines, 5, 5}, {20, Action::Lines, 0, 0}, {21, Action::Due, 0, 0},
          {40, Action::Lines, 5, 5}}},
        {"a flood: the first lines in full, then one count per interval",
         {{0, Action::Lines, 1000, kFull}, {9, Action::Due, 0, 0}, {9, Action::Lines, 5, 0},
          {10, Action::Due, 0, 1000 - kFull + 5}, {10, Action::Due, 0, 0},
          {15, Action::Lines, 300, 0}, {19, Action::Due, 0, 0}, {20, Action::Due, 0, 300},
          // The flood has stopped: the interval after it reports nothing,
          // and the next line is written in full again.
          {30, Action::Due, 0, 0}, {31, Action::Lines, 6, kFull}, {41, Action::Due, 0, 1}}},
        {"the interval starts with its first line, not with the budget",
         {{100, Action::Lines, kFull, kFull}, {105, Action::Lines, 2, 0}, {109, Action::Due, 0, 0},
          {110, Action::Due, 0, 2}}},
        {"the end of a connection takes what is held, and the budget is fresh",
         {{0, Action::Lines, 12, kFull}, {3, Action::Held, 0, 7}, {3, Action::Held, 0, 0},
          {4, Action::Lines, kFull, kFull}, {20, Action::Due, 0, 0}}},
    };
    for (const Scenario& run : runs) {
        SCOPED_TRACE(run.name);
        LogBudget budget;
        for (size_t i = 0; i < run.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& step = run.steps[i];
            const int64_t now = kStart + step.atSeconds * kSecond;
            switch (step.action) {
                case Action::Lines: {
                    int written = 0;
                    for (int line = 0; line < step.lines; ++line) written += budget.admit(now) ? 1 : 0;
                    EXPECT_EQ(written, step.expected);
                    break;
                }
                case Action::Due:
                    EXPECT_EQ(budget.takeDue(now), step.expected);
                    break;
                case Action::Held:
                    EXPECT_EQ(budget.takeHeld(), step.expected);
                    break;
            }
        }
    }
}

}  // namespace
