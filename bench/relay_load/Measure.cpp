/*
 * Turns the timings and counts that client threads gather into report figures. percentilesMs gives
 * nearest-rank percentiles of microsecond samples, in milliseconds. RelayTally::merge folds one
 * thread's tally into another. spreadText writes a figure's mean and range over observers on one
 * line. percentilesMs sorts the caller's vector in place, so it belongs after every merge into
 * that vector.
 */
#include "bench/relay_load/Measure.h"

#include <climits>
#include <cmath>

#include "bench/relay_load/Text.h"

namespace relay_load {

Percentiles percentilesMs(std::vector<uint32_t>& valuesUs) {
    Percentiles result;
    if (valuesUs.empty()) return result;
    std::sort(valuesUs.begin(), valuesUs.end());
    auto at = [&](double q) {
        // Nearest rank: with 4 values, q 0.5 gives rank 2 (the second smallest) and q 0.99 gives
        // ceil(3.96) = 4, the largest. The max with 1 keeps a rank of 0 off index -1.
        const std::size_t rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(valuesUs.size())));
        return valuesUs[std::max<std::size_t>(rank, 1) - 1] / 1000.0;
    };
    result.p50 = at(0.50);
    result.p90 = at(0.90);
    result.p99 = at(0.99);
    result.max = valuesUs.back() / 1000.0;
    return result;
}

void RelayTally::merge(const RelayTally& from, bool busy) {
    delaysUs.insert(delaysUs.end(), from.delaysUs.begin(), from.delaysUs.end());
    lateSendsUs.insert(lateSendsUs.end(), from.lateSendsUs.begin(), from.lateSendsUs.end());
    counted += from.counted;
    duplicates += from.duplicates;
    malformed += from.malformed;
    unmatched += from.unmatched;
    wrongSender += from.wrongSender;
    afterEnd += from.afterEnd;
    if (busy) busyNs = std::max(busyNs, from.busyNs);
    // The shorter bucket vector grows with zeros first, so tallies of different lengths add index
    // by index.
    arrivals.resize(std::max(arrivals.size(), from.arrivals.size()), 0);
    for (std::size_t i = 0; i < from.arrivals.size(); ++i) arrivals[i] += from.arrivals[i];
}

std::string spreadText(const std::vector<uint64_t>& values) {
    uint64_t sum = 0, fewest = UINT64_MAX, most = 0;
    for (const uint64_t value : values) {
        sum += value;
        fewest = std::min(fewest, value);
        most = std::max(most, value);
    }
    return format("%.1f on average (fewest %llu, most %llu)",
                  static_cast<double>(sum) / static_cast<double>(values.size()),
                  static_cast<unsigned long long>(fewest), static_cast<unsigned long long>(most));
}

}  // namespace relay_load
