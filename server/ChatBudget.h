#pragma once

#include <cstdint>
#include <string_view>

#include "server/FairShare.h"
#include "server/TokenBucket.h"

// How much chat one connection may send: lines (commands among them) and
// bytes, each a token bucket. A line goes only when both can pay for it and
// the connection's part of the server's share of all chat (FairShare) can
// too; a line that does not go is neither relayed, nor run, nor logged, and
// costs nothing.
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

    // The server's share of all chat that the line draws on besides: the
    // share, what the line costs it (the relayed text), and how many
    // connections draw on it now, the sender among them.
    struct ServerPart {
        FairShare& share;
        double cost;
        int drawing;
    };

    // Both buckets full.
    ChatBudget();

    // Whether a line may go now; its price, and its cost to the server's
    // share, are taken when it may.
    bool admit(std::string_view text, int64_t nowNanos, const ServerPart& server);
    // Whether both buckets are full again by nowNanos, and what its lines
    // drew on the server's share is paid off: a budget made afresh would
    // judge every line the same.
    bool full(int64_t nowNanos);
    // The lines it may still send at once by nowNanos.
    double lines(int64_t nowNanos) { return lineBucket.tokens(nowNanos); }
    // Whether the connection counts among those drawing on the server's
    // share at nowNanos (FairShare::kDrawingNanos).
    bool drawing(int64_t nowNanos) const { return serverAccount.drawing(nowNanos); }

    // The byte price of a text: its size, with each control byte (below 0x20
    // and 0x7F) counted as the four characters of its escape in the log.
    static double priceOf(std::string_view text);

private:
    TokenBucket lineBucket;
    TokenBucket byteBucket;
    // What its lines have drawn on the server's share.
    FairShare::Account serverAccount;
};
