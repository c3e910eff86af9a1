#include "bench/relay_load/Text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace relay_load {

std::string format(const char* fmt, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    return buffer;
}

void addTo(Tally& tally, const std::string& text, int times) {
    auto found = std::find_if(tally.begin(), tally.end(), [&](const auto& entry) { return entry.first == text; });
    if (found == tally.end()) {
        tally.emplace_back(text, times);
    } else {
        found->second += times;
    }
}

std::string tallyText(Tally tally) {
    std::stable_sort(tally.begin(), tally.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string text;
    for (const auto& [what, times] : tally) text += format("%s%d %s", text.empty() ? "" : "; ", times, what.c_str());
    return text;
}

}  // namespace relay_load
