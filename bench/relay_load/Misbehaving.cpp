/*
 * Gives each misbehaving client kind its part: what it asks of the worker on joining, playing or
 * spawning, and the line that describes what it did. The roles here act only through the worker's
 * requestLevel, pace and holdBack calls. reportSlowReaders sums up every slow reader in the
 * report. It joins the server's log, when that is watched, with the ending read from each
 * connection after the play.
 */
#include "bench/relay_load/Misbehaving.h"

#include <algorithm>

#include "bench/relay_load/Report.h"
#include "bench/relay_load/Text.h"
#include "bench/relay_load/Worker.h"

namespace relay_load {

namespace {

constexpr int kTricklerRequests = 10;
constexpr std::size_t kTrickleBytes = 8192;
constexpr int64_t kTricklePeriodNs = 3'000'000'000;
// Level requests the flooder sends as the play starts.
constexpr int kFloodRequests = 300;
// The slow reader's pace: 64 bytes per second.
constexpr int64_t kSlowReadPeriodNs = 1'000'000'000;
constexpr std::size_t kSlowReadBytes = 64;

}  // namespace

void NeverReader::join(Worker& worker, Client& client, int64_t now) {
    // One request, then hold back from now on; level() is empty, so nothing here looks at the
    // reply.
    worker.requestLevel(client, 1);
    worker.holdBack(client, now);
}

std::string NeverReader::describe(const Report& report, const Client& client) const {
    return format("asked for the level at %s and read nothing after", report.at(client.levelRequestNs).c_str());
}

void Trickler::join(Worker& worker, Client& client, int64_t now) {
    // All ten requests go out at once, before the pacing and the holding back begin.
    worker.requestLevel(client, kTricklerRequests);
    worker.pace(client, kTrickleBytes, kTricklePeriodNs, now);
    worker.holdBack(client, now);
}

std::string Trickler::describe(const Report& report, const Client& client) const {
    return format("asked for the level %d times at %s; read %.1f KiB in 8 KiB steps, %d LEVEL_DATA in full",
                  client.levelRequests, report.at(client.levelRequestNs).c_str(),
                  client.connection.bytesIn / 1024.0, client.levelsReceived);
}

void LevelFlooder::play(Worker& worker, Client& client) { worker.requestLevel(client, kFloodRequests); }

std::string LevelFlooder::describe(const Report& report, const Client& client) const {
    // levelRequests less one, since the text counts only the requests beyond the first.
    return format("joined (level at %s), asked for the level %d more times at the start of the play; received %d "
                  "LEVEL_DATA in all (%.1f MiB), the last at %s, and %llu PLAYER_POSITION",
                  report.at(client.levelNs.load()).c_str(), client.levelRequests - 1, client.levelsReceived,
                  client.connection.bytesIn / 1048576.0, report.at(client.lastLevelNs).c_str(),
                  static_cast<unsigned long long>(client.relaysIn));
}

void SlowReader::spawned(Worker& worker, Client& client, int64_t at) {
    // A nonzero slowSinceNs marks a reader that reached its spawn; reportSlowReaders counts these
    // as joined.
    slowSinceNs = at;
    worker.holdBack(client, at);
    worker.pace(client, kSlowReadBytes, kSlowReadPeriodNs, at);
}

void reportSlowReaders(const Report& report) {
    const Run& run = report.run;
    int joined = 0, openAfter = 0, stayed = 0;
    std::vector<int64_t> departed;
    Tally endings;
    for (const Client* client : report.ofKind(Kind::SlowReader)) {
        joined += client->as<SlowReader>()->slowSinceNs != 0;
        const int64_t gone = client->goneNs.load();
        const int64_t left = report.departureOf(*client);
        // A departure of 0 is taken as none; only departures by the play's end go into the span
        // text.
        if (left != 0 && left <= run.endNs) departed.push_back(left);
        // Stayed: neither the log's departure nor the client's own end falls within the play.
        stayed += (left == 0 || left > run.endNs) && (gone == 0 || gone > run.endNs);
        // The client's own ending when it saw one, else how the connection ended when drained
        // after the play; empty means still open.
        const std::string ending = gone != 0 ? client->goneHow : client->connection.drainedHow;
        if (ending.empty()) {
            ++openAfter;
            continue;
        }
        addTo(endings, ending);
    }
    std::string text = format("slow readers: %d of %d joined and then read %zu bytes a second", joined,
                              run.options.slowReaders, kSlowReadBytes);
    // The log's figures appear only when the server's log is watched; the drain figures always
    // appear.
    if (report.log.watching()) {
        text += format("; by the server's log %d were still connected at the end of the play", stayed);
        if (!departed.empty()) {
            text += format(", and it dropped %zu during the play, %s", departed.size(),
                           report.spanText(departed).c_str());
        }
    }
    text += format("; reading what waited after the end found %d connections still open", openAfter);
    // Each distinct ending text, with how many readers had it.
    for (const auto& [ending, count] : endings) text += format(", %d %s", count, ending.c_str());
    std::printf("%s\n", text.c_str());
}

}  // namespace relay_load
