#pragma once

#include <string>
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

}  // namespace relay_load
