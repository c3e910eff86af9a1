#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace relay_load {

// Follows the server's standard output file and notes, with the time it saw
// them, the lines that tell what became of a connection. Main thread only.
class ServerLog {
public:
    struct Event {
        int64_t atNs;
        std::string line;
    };
    // "Closed connection ID <id> from <address>: <rule>".
    struct Closed {
        int64_t atNs;
        int id;
        std::string address;
        std::string rule;
    };

    void open(const std::string& logPath) { path = logPath; }

    // Reads what the server wrote since the last call.
    void poll();

    // When the line "<name> left the game." first appeared; 0 when it did not.
    int64_t departureOf(const std::string& name) const;

    int levelSendsBetween(int64_t fromNs, int64_t toNs) const;

    // The first line that closed connection `id` from `address` at sinceNs
    // or later; null when there was none.
    const Closed* closedOf(int id, const std::string& address, int64_t sinceNs) const;

    bool watching() const { return !path.empty(); }

private:
    void noteClosed(std::string_view rest, int64_t now);

    std::string path;
    std::size_t offset = 0;
    std::string partial;
    std::vector<int64_t> levelSends;
    std::vector<Event> departures;
    std::vector<Closed> closes;
};

}  // namespace relay_load
