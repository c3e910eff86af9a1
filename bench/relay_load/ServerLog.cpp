/*
 * Follows the server's log file and keeps, for each poll, the level sends, the closed connections
 * and the departures it finds. poll() reads only what was added since the last call, from offset
 * on, and keeps an unfinished last line in partial for the next call. Every event is stamped with
 * the time of the poll that read it, so its time is accurate only to the interval between polls.
 * The queries scan these lists and return the first match or a count.
 */
#include "bench/relay_load/ServerLog.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "bench/relay_load/Clock.h"

namespace relay_load {

namespace {

const char* const kLeftLine = " left the game.";
const char* const kLevelSentLine = "Sent level data";
constexpr std::string_view kClosedLine = "Closed connection ID ";
constexpr std::size_t kLogBlock = 1 << 20;

}  // namespace

void ServerLog::poll() {
    // An empty path means there is no log to follow, and then every list stays empty.
    if (path.empty()) return;
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    // Flooders can make the log grow by megabytes a second: read it in
    // blocks and look at each line in place.
    in.seekg(static_cast<std::streamoff>(offset));
    const std::size_t had = partial.size();
    std::size_t got = 0;
    // The buffer grows by one block per read until a read comes back short, which marks the end of
    // what the file held. The leftover line stays at the front of partial.
    do {
        partial.resize(had + got + kLogBlock);
        in.read(partial.data() + had + got, static_cast<std::streamsize>(kLogBlock));
        got += static_cast<std::size_t>(in.gcount());
    } while (in.gcount() == static_cast<std::streamsize>(kLogBlock));
    partial.resize(had + got);
    offset += got;
    const int64_t now = nowNs();
    const std::string_view all(partial);
    const std::string_view left(kLeftLine);
    std::size_t start = 0;
    // Only complete lines are examined. One line can count as more than one kind of event.
    for (std::size_t end; (end = all.find('\n', start)) != std::string_view::npos; start = end + 1) {
        const std::string_view line = all.substr(start, end - start);
        if (line.find(kLevelSentLine) != std::string_view::npos) levelSends.push_back(now);
        const std::size_t closed = line.find(kClosedLine);
        if (closed != std::string_view::npos) noteClosed(line.substr(closed + kClosedLine.size()), now);
        if (line.size() > left.size() && line.substr(line.size() - left.size()) == left) {
            departures.push_back({now, std::string(line)});
        }
    }
    // The unfinished tail stays for the next poll, which appends new bytes after it.
    partial.erase(0, start);
}

int64_t ServerLog::departureOf(const std::string& name) const {
    // The leading space keeps one name from matching the end of a longer one: "bob" does not match
    // "xbob left the game.". The earliest departure found wins.
    const std::string wanted = " " + name + kLeftLine;
    for (const Event& event : departures) {
        if (event.line.size() >= wanted.size() &&
            event.line.compare(event.line.size() - wanted.size(), std::string::npos, wanted) == 0) {
            return event.atNs;
        }
    }
    return 0;
}

// rest has the form "<id> from <address>: <rule>": "7 from A: kicked" gives id 7, address "A" and
// rule "kicked". The 6 is the length of " from ". An id that is empty or not all digits drops the
// line.
void ServerLog::noteClosed(std::string_view rest, int64_t now) {
    const std::size_t from = rest.find(" from "), colon = rest.find(": ");
    if (from == std::string_view::npos || colon == std::string_view::npos || colon < from) return;
    const std::string id(rest.substr(0, from));
    char* end = nullptr;
    const long number = std::strtol(id.c_str(), &end, 10);
    if (id.empty() || *end != '\0') return;
    closes.push_back({now, static_cast<int>(number), std::string(rest.substr(from + 6, colon - from - 6)),
                      std::string(rest.substr(colon + 2))});
}

// Returns a pointer into closes, which a later poll that appends can invalidate.
const ServerLog::Closed* ServerLog::closedOf(int id, const std::string& address, int64_t sinceNs) const {
    for (const Closed& closed : closes) {
        if (closed.id == id && closed.address == address && closed.atNs >= sinceNs) return &closed;
    }
    return nullptr;
}

// The window includes fromNs and excludes toNs.
int ServerLog::levelSendsBetween(int64_t fromNs, int64_t toNs) const {
    return static_cast<int>(std::count_if(levelSends.begin(), levelSends.end(),
                                          [&](int64_t t) { return t >= fromNs && t < toNs; }));
}

}  // namespace relay_load
