#pragma once

#include <cstdint>
#include <string_view>

#include "server/TokenBucket.h"

// How much chat one client may send: lines (commands among them) and bytes,
// each a token bucket. A line goes only when both can pay for it; a line
// that does not go is neither relayed, nor run, nor logged, and costs
// nothing. The sender is told once per run of dropped lines, not again until
// a line has gone through.
//
// The figures leave a fast human typist far behind: the quickest type about
// ten characters a second, one short line every second or two, while the
// budget takes two lines and 2 KiB every second and a burst of 32 lines and
// 16 KiB. What they bound is a flood: a line is relayed to every player and
// logged, so one connection sending 30 KB lines as fast as its socket takes
// them reaches each observer with one line of them and then one every 15 s
// or so, and its chat adds about 2 KiB a second to the log at most (a logged
// line is cut at 2047 characters and shows each control byte as four, which
// the byte price counts). The 32 lines also leave room for a client that
// sends a string of commands at once, as scripts and tests do.
//
// Times are clock readings in nanoseconds. No lock: the server keeps one per
// client slot, used by the server loop alone.
class ChatBudget {
public:
    static constexpr double kLinesPerSecond = 2;
    static constexpr double kLineBurst = 32;
    static constexpr double kBytesPerSecond = 2048;
    static constexpr double kByteBurst = 16384;

    enum class Verdict {
        Pass,         // relay, run and log it
        Drop,         // drop it without a word
        DropAndTell,  // drop it and tell the sender, the first of a run
    };

    ChatBudget();

    // Both buckets full, nothing dropped; counting time from nowNanos.
    void reset(int64_t nowNanos);
    // Judges a line and takes its price when it passes.
    Verdict admit(std::string_view text, int64_t nowNanos);

    // The byte price of a text: its size, with each control byte (below 0x20
    // and 0x7F) counted as the four characters of its escape in the log.
    static double priceOf(std::string_view text);

private:
    TokenBucket lines;
    TokenBucket bytes;
    bool told = false;  // the sender was told of the current run of drops
};
