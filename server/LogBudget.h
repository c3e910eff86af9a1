#pragma once

#include <cstdint>

// How much the clients of one peer address may make the server write to its
// log. The lines that a client can cause again and again at will (warnings
// about its packets, the lines of every level request, a handler's
// exception, the transport's lines about each connection and its end) go
// through the budget of the client's address, so that no client can fill
// the disk or drown the operator's console, not even by reconnecting.
//
// The first kLinesInFull lines per share (the address's max-connections) of
// an interval of kIntervalNanos are written
// in full; the interval starts with the first of them. Beyond those, lines
// are held back and counted, and at the end of each interval in which some
// were held back the count is due for one summary line; holding back goes
// on, interval after interval, until an interval ends in which none was
// held back. After that the next line starts a fresh interval, in full
// again. A client that causes a few such lines now and then (a player who
// asks for the level once) never meets the budget.
//
// Times are clock readings in nanoseconds. No lock: the server keeps one per
// address, used by the server loop alone.
class LogBudget {
public:
    static constexpr int kLinesInFull = 5;
    static constexpr int64_t kIntervalNanos = 10'000'000'000;

    // shares: how many connections' worth of lines the budget holds (at
    // least 1).
    explicit LogBudget(int shares = 1);

    // Whether the next line may be written now; a line held back is counted.
    // Call takeDue first, so that the summary of an interval that has ended
    // comes before the line that follows it.
    bool admit(int64_t nowNanos);
    // The lines held back in an interval that has ended by nowNanos, once:
    // the count for a summary line, or 0 when none is due.
    int64_t takeDue(int64_t nowNanos);
    // The lines held back and not yet reported, whether or not their
    // interval has ended; the budget is fresh afterwards. For a record that
    // is forgotten (AddressBook), so that its count still reaches the log.
    int64_t takeHeld();
    // Whether nothing is held back and no interval counts any more by
    // nowNanos: a budget made afresh would judge every line the same.
    bool idle(int64_t nowNanos) const;

private:
    int linesInFull;    // kLinesInFull per share
    bool open = false;  // an interval is under way
    int64_t intervalStart = 0;
    // Lines written in full since the interval that opened; at
    // linesInFull, every line is held back until an interval holds none.
    int written = 0;
    int64_t held = 0;      // lines held back and not yet reported
};
