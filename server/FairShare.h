#pragma once

#include <cstdint>
#include <optional>

#include "server/TokenBucket.h"

// A budget of the server's that every connection draws on (all chat
// together), split fairly among those drawing on it: each may use an equal
// part of its rate and of its burst, the share divided by the number of
// connections that drew on it lately. So a connection within its part is
// not refused for what the others send, many flooders split the share
// among themselves, and one alone may use all of it. A cap of the share
// over the active senders is one form of max-min fairness: nobody who asks
// for less than an equal part is held back to let another have more. A
// draw larger than its part cannot go while that many draw on the share.
//
// Connections that begin to draw one after another take the parts of their
// number so far: the first of many that begin at once take larger parts
// than their number leaves them, and together more than the burst (a
// hundred and twenty chatters that each send a burst of 4 KiB as they
// begin take about 450 KiB of a 256 KiB share). So every draw must also
// find room in a token bucket of the share's rate and twice its burst,
// which bounds what all connections draw together, at once and over time,
// whatever order they come in: that is what the transport's bound on a
// reader counts (network/Network.h). It is never reached while the
// connections keep within their parts, but for an onset of hundreds of
// bursts of the largest lines at once.
//
// Times are clock readings in nanoseconds. No lock: the server loop's alone.
class FairShare {
public:
    // A connection that drew on the share within this time counts among
    // those drawing on it: long enough to cover a player who speaks every
    // few seconds, short enough that a sender who fell silent soon leaves
    // its part to the others.
    static constexpr int64_t kDrawingNanos = 10'000'000'000;

    // What one connection has drawn on the share. A plain value, kept with
    // the connection's other budgets (and with its address after it), so
    // that reconnecting does not pay it off.
    class Account {
    public:
        // Whether it drew on the share within kDrawingNanos of nowNanos.
        bool drawing(int64_t nowNanos) const {
            return lastDrawNanos && nowNanos - *lastDrawNanos < kDrawingNanos;
        }
        // Whether what it drew is paid off by nowNanos at the rate of its
        // latest part: as if it had never drawn.
        bool paidOff(int64_t nowNanos) const;

    private:
        friend class FairShare;
        double used = 0;               // drawn and not yet paid off by the part's rate
        double paidPerSecond = 0;      // the rate of its part at the latest update
        int64_t updatedNanos = 0;      // the clock of the latest update
        std::optional<int64_t> lastDrawNanos;
    };

    // The whole share: ratePerSecond and a burst of burst, in the units of
    // the costs (bytes of chat).
    FairShare(double ratePerSecond, double burst);

    // Whether account may draw cost now while `drawing` connections draw on
    // the share, itself among them (at least 1 is used): what it has drawn
    // and not yet paid off, with the cost, fits its part of the burst, and
    // the share has room for it. Changes nothing but the refills.
    bool allows(Account& account, double cost, int64_t nowNanos, int drawing);
    // Draws cost from the account and the share, whatever they hold.
    void take(Account& account, double cost, int64_t nowNanos, int drawing);

private:
    // Pays off what the account owes up to nowNanos, at the rate of its part
    // until now, and sets the rate of its part from here on.
    void payOff(Account& account, int64_t nowNanos, int drawing) const;

    double ratePerSecond;
    double burst;
    TokenBucket whole;  // what all draws together may take: the rate, twice the burst
};
