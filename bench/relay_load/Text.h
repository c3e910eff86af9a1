#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relay_load {

// printf into a string of at most 1023 bytes.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Texts and how often each came, in the order each first came.
using Tally = std::vector<std::pair<std::string, int>>;

void addTo(Tally& tally, const std::string& text, int times = 1);

// "3 this; 1 that", the most frequent first.
std::string tallyText(Tally tally);

// A numbered line of `bytes`: the word, the number, a blank and padding.
std::string numberedLine(std::string_view word, int seq, int bytes, char pad);
// Whether name is the prefix and only digits after it.
bool isNumbered(std::string_view name, std::string_view prefix);

}  // namespace relay_load
