/*
 * Small string helpers for the benchmark: printf formatting into a std::string, a tally of texts
 * kept in the order each was first seen with a summary sorted by count, and building and checking
 * numbered names and lines.
 */
#include "bench/relay_load/Text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace relay_load {

std::string format(const char* fmt, ...) {
    // vsnprintf writes at most 1023 characters plus the terminator, so longer output is cut off.
    char buffer[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    return buffer;
}

// Linear search; a new text goes to the end, which keeps first-seen order.
void addTo(Tally& tally, const std::string& text, int times) {
    auto found = std::find_if(tally.begin(), tally.end(), [&](const auto& entry) { return entry.first == text; });
    if (found == tally.end()) {
        tally.emplace_back(text, times);
    } else {
        found->second += times;
    }
}

std::string tallyText(Tally tally) {
    // stable_sort keeps first-seen order among equal counts: {a 1, b 3, c 1} gives "3 b; 1 a; 1
    // c".
    std::stable_sort(tally.begin(), tally.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string text;
    for (const auto& [what, times] : tally) text += format("%s%d %s", text.empty() ? "" : "; ", times, what.c_str());
    return text;
}

std::string numberedLine(std::string_view word, int seq, int bytes, char pad) {
    std::string text = std::string(word) + std::to_string(seq) + " ";
    // resize pads or truncates to exactly bytes: ("x", 7, 6, '.') gives "x7 ...", and bytes 2
    // gives "x7".
    text.resize(static_cast<std::size_t>(bytes), pad);
    return text;
}

bool isNumbered(std::string_view name, std::string_view prefix) {
    // At least one character must follow the prefix: "bot" with prefix "bot" is false, "bot12" is
    // true and "bot1a" is false.
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace relay_load
