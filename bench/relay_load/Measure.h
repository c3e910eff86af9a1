#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace relay_load {

// Counted relays are put in buckets of this length from the play's start:
// a server that stops relaying shows as a run of empty buckets.
constexpr int64_t kArrivalBucketNs = 10'000'000;
// The observer figures count per bucket of this length and slide windows of
// a whole number of buckets.
constexpr int64_t kObserverBucketNs = 100'000'000;
constexpr int64_t kRelayWindowNs = 1'000'000'000;  // for position relays
constexpr int64_t kLineWindowNs = 5'000'000'000;   // for chat and join lines

struct Percentiles {
    double p50 = 0, p90 = 0, p99 = 0, max = 0;
};

// The percentiles of values in microseconds, in milliseconds; all 0 when
// there are none. Sorts the values.
Percentiles percentilesMs(std::vector<uint32_t>& valuesUs);

// The relays of measuring players' positions that one client thread
// counted, and its own timing.
struct RelayTally {
    std::vector<uint32_t> delaysUs;  // counted relays to measuring players
    uint64_t counted = 0;
    uint64_t duplicates = 0;
    uint64_t malformed = 0;
    uint64_t unmatched = 0;     // a sequence number not (yet) sent
    uint64_t wrongSender = 0;   // the relay's client id is not the sender's
    uint64_t afterEnd = 0;
    std::vector<uint32_t> lateSendsUs;  // how far behind its timetable each position went out
    int64_t busyNs = 0;                 // time of the play phase spent outside the wait
    // Counted relays per kArrivalBucketNs of the play, from its start.
    std::vector<uint32_t> arrivals;

    // Adds another thread's figures. busy: whether its busy time counts
    // (the dedicated threads' is all of the play by design); the busiest
    // thread's is kept.
    void merge(const RelayTally& from, bool busy);
};

// The largest sum of `width` neighbouring buckets (all of them when
// there are fewer).
template <class T>
uint64_t worstWindow(const std::vector<T>& buckets, std::size_t width) {
    uint64_t sum = 0, worst = 0;
    for (std::size_t i = 0; i < buckets.size(); ++i) {
        sum += buckets[i];
        if (i >= width) sum -= buckets[i - width];
        worst = std::max(worst, sum);
    }
    return worst;
}

template <class T>
uint64_t total(const std::vector<T>& buckets) {
    return std::accumulate(buckets.begin(), buckets.end(), uint64_t{0});
}

// A figure counted by each of several observers: "the mean over them
// on average (fewest F, most M)".
std::string spreadText(const std::vector<uint64_t>& values);

// Buckets counted by each of several observers over a play of playSeconds:
// per observer and second on average, and the busiest observer's worst
// window of `width` buckets.
struct BucketFigures {
    double perSecond = 0;
    uint64_t worst = 0;
};
template <class T>
BucketFigures bucketFigures(const std::vector<const std::vector<T>*>& perObserver, std::size_t width,
                            double playSeconds) {
    BucketFigures figures;
    uint64_t sum = 0;
    for (const std::vector<T>* buckets : perObserver) {
        sum += total(*buckets);
        figures.worst = std::max(figures.worst, worstWindow(*buckets, width));
    }
    if (!perObserver.empty() && playSeconds > 0) {
        figures.perSecond = static_cast<double>(sum) / static_cast<double>(perObserver.size()) / playSeconds;
    }
    return figures;
}

}  // namespace relay_load
