#include "server/ChatBudget.h"

ChatBudget::ChatBudget() : lineBucket(kLinesPerSecond, kLineBurst), byteBucket(kBytesPerSecond, kByteBurst) {}

bool ChatBudget::admit(std::string_view text, int64_t nowNanos) {
    return judge(text, nowNanos, nullptr);
}

bool ChatBudget::admit(std::string_view text, int64_t nowNanos, const Share& share) {
    return judge(text, nowNanos, &share);
}

bool ChatBudget::judge(std::string_view text, int64_t nowNanos, const Share* share) {
    const double price = priceOf(text);
    // Every bucket is asked before any is charged: a line that does not go
    // costs nothing.
    const bool linesAllow = lineBucket.allows(1, nowNanos);
    const bool bytesAllow = byteBucket.allows(price, nowNanos);
    const bool shareAllows = !share || share->bucket.allows(share->cost, nowNanos);
    if (!linesAllow || !bytesAllow || !shareAllows) return false;
    lineBucket.take(1, nowNanos);
    byteBucket.take(price, nowNanos);
    if (share) share->bucket.take(share->cost, nowNanos);
    return true;
}

bool ChatBudget::full(int64_t nowNanos) { return lineBucket.full(nowNanos) && byteBucket.full(nowNanos); }

double ChatBudget::priceOf(std::string_view text) {
    double price = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        price += (c < 0x20 || c == 0x7F) ? 4 : 1;
    }
    return price;
}
