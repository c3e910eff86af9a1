#include "server/LogBudget.h"

bool LogBudget::admit(int64_t nowNanos) {
    if (!open) {
        open = true;
        intervalStart = nowNanos;
        written = 0;
    }
    // Once the lines in full are used up, holding back goes on until an
    // interval passes without a line held back.
    if (written < kLinesInFull) {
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
    *this = LogBudget();
    return due;
}
