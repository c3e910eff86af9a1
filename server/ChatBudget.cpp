#include "server/ChatBudget.h"

ChatBudget::ChatBudget() : lines(kLinesPerSecond, kLineBurst), bytes(kBytesPerSecond, kByteBurst) {}

void ChatBudget::reset(int64_t nowNanos) {
    lines.reset(nowNanos);
    bytes.reset(nowNanos);
    told = false;
}

ChatBudget::Verdict ChatBudget::admit(std::string_view text, int64_t nowNanos) {
    const double price = priceOf(text);
    // Both are asked before either is charged: a line that does not go
    // costs nothing.
    const bool linesAllow = lines.allows(1, nowNanos);
    const bool bytesAllow = bytes.allows(price, nowNanos);
    if (linesAllow && bytesAllow) {
        lines.take(1, nowNanos);
        bytes.take(price, nowNanos);
        told = false;
        return Verdict::Pass;
    }
    if (told) return Verdict::Drop;
    told = true;
    return Verdict::DropAndTell;
}

double ChatBudget::priceOf(std::string_view text) {
    double price = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        price += (c < 0x20 || c == 0x7F) ? 4 : 1;
    }
    return price;
}
