#include "server/LogBudget.h"

#include <algorithm>

LogBudget::LogBudget(int shares) : linesInFull(kLinesInFull * std::max(shares, 1)) {}

bool LogBudget::admit(int64_t nowNanos) {
    if (!open) {
        open = true;
        intervalStart = nowNanos;
        written = 0;
    }
    // Once the lines in full are used up, holding back goes on until an
    // interval passes without a line held back.
    if (written < linesInFull) {
        ++written;
        return true;
    }
    ++held;
    return false;
}

int64_t LogBudget::takeDue(int64_t nowNanos) {
    if (!open || nowNanos - intervalStart < kIntervalNanos) return 0;
    const int64_t due = held;
    held = 0;
    if (due > 0) {
        // The flood may go on: the next interval holds back from its start.
        intervalStart = nowNanos;
    } else {
        open = false;
    }
    return due;
}

int64_t LogBudget::takeHeld() {
    const int64_t due = held;
    held = 0;
    open = false;
    written = 0;
    return due;
}

bool LogBudget::idle(int64_t nowNanos) const {
    return held == 0 && (!open || nowNanos - intervalStart >= kIntervalNanos);
}
