/*
 * Admits a chat line only when the line bucket, the byte bucket and the connection's part of the
 * server's share all have room, and only then charges all three. full reports whether the budget
 * is as good as new.
 */
#include "server/ChatBudget.h"

ChatBudget::ChatBudget() : lineBucket(kLinesPerSecond, kLineBurst), byteBucket(kBytesPerSecond, kByteBurst) {}

bool ChatBudget::admit(std::string_view text, int64_t nowNanos, const ServerPart& server) {
    const double price = priceOf(text);
    // Everything is asked before anything is charged: a line that does not
    // go costs nothing.
    const bool linesAllow = lineBucket.allows(1, nowNanos);
    const bool bytesAllow = byteBucket.allows(price, nowNanos);
    const bool serverAllows = server.share.allows(serverAccount, server.cost, nowNanos, server.drawing);
    if (!linesAllow || !bytesAllow || !serverAllows) return false;
    lineBucket.take(1, nowNanos);
    byteBucket.take(price, nowNanos);
    server.share.take(serverAccount, server.cost, nowNanos, server.drawing);
    return true;
}

bool ChatBudget::full(int64_t nowNanos) {
    return lineBucket.full(nowNanos) && byteBucket.full(nowNanos) && serverAccount.paidOff(nowNanos);
}

// Example: "hi\n" prices 1 + 1 + 4 = 6.
double ChatBudget::priceOf(std::string_view text) {
    double price = 0;
    for (const char ch : text) {
        // The cast makes bytes of 0x80 and above count 1; as a signed char they would be negative
        // and fall below 0x20.
        const auto c = static_cast<unsigned char>(ch);
        price += (c < 0x20 || c == 0x7F) ? 4 : 1;
    }
    return price;
}
