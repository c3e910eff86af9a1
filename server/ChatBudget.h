#pragma once

#include <cstdint>
#include <string_view>

#include "server/TokenBucket.h"

// How much chat one connection may send: lines (commands among them) and
// bytes, each a token bucket. A line goes only when both can pay for it, and
// a server-wide share too when one is given; a line that does not go is
// neither relayed, nor run, nor logged, and costs nothing.
//
// The figures leave a fast human typist far behind: the quickest type about
// ten characters a second, one short line every second or two, while the
// budget takes two lines and 1 KiB every second and a burst of 40 lines and
// 4 KiB, room for a paste of 40 lines. What they bound is a flood: a line is
// relayed to every player and logged, so one connection sending 30 KB lines
// as fast as its socket takes them reaches each observer with one line of
// them and then one every 30 s or so, and its chat adds about 1 KiB a second
// to the log at most (a logged line is cut at 2047 characters and shows
// each control byte as four, which the byte price counts). The budget
// outlives its connection: the next connection from the same address takes
// it over as it was left (AddressBudgets), so reconnecting refills nothing.
//
// Times are clock readings in nanoseconds. No lock: the server loop's alone.
class ChatBudget {
public:
    static constexpr double kLinesPerSecond = 2;
    static constexpr double kLineBurst = 40;
    static constexpr double kBytesPerSecond = 1024;
    static constexpr double kByteBurst = 4096;

    // What the line costs a server-wide share besides, and the share.
    struct Share {
        TokenBucket& bucket;
        double cost;
    };

    // Both buckets full.
    ChatBudget();

    // Whether a line may go now; its price, and share's, is taken when it
    // may.
    bool admit(std::string_view text, int64_t nowNanos);
    bool admit(std::string_view text, int64_t nowNanos, const Share& share);
    // Whether both buckets are full again by nowNanos: a budget made afresh
    // would judge every line the same.
    bool full(int64_t nowNanos);
    // The lines it may still send at once by nowNanos.
    double lines(int64_t nowNanos) { return lineBucket.tokens(nowNanos); }

    // The byte price of a text: its size, with each control byte (below 0x20
    // and 0x7F) counted as the four characters of its escape in the log.
    static double priceOf(std::string_view text);

private:
    bool judge(std::string_view text, int64_t nowNanos, const Share* share);

    TokenBucket lineBucket;
    TokenBucket byteBucket;
};
