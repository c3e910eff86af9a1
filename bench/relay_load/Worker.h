#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay_load/Client.h"
#include "bench/relay_load/Measure.h"
#include "bench/relay_load/Run.h"

namespace relay_load {

// One client thread with its epoll loop over a share of the connections: it
// connects them, reads and writes them, keeps their timers and hands what
// happens to each client's role. A dedicated worker serves the clients that
// write as fast as their sockets take (Thread::Own), or all of one kind
// (Thread::Shared).
//
// The main thread makes, adopts, starts and joins it and reads its tallies
// after join(); everything else runs on its own thread, the roles' calls
// included.
class Worker {
public:
    Worker(Run& run, int number, bool dedicated);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void adopt(Client* client) { mine.push_back(client); }
    int wakeFd() const { return wake; }
    void start() { thread = std::thread([this] { loop(); }); }
    // Wakes the loop to look at the phase.
    void nudge();
    void join() {
        if (thread.joinable()) thread.join();
    }

    Run& run;
    const bool dedicated;
    RelayTally tally;         // of the relays to measuring players
    RelayTally limitedTally;  // of the relays to the limited reader

    // What the roles do with their clients, on this thread.

    // Calls the client's role's timer(what, ...) at `when`, unless the
    // connection is gone by then.
    void at(int64_t when, Client& client, int what, int attempt = 0);
    // Calls the client's role's arrive() at `when`, gone or not.
    void arriveAt(int64_t when, Client& client);
    // Ends the client's connection (with reset, the server sees a reset;
    // see Connection::close) and calls its role's arrive() at `when`, for a
    // client that connects again.
    void reconnectAt(int64_t when, Client& client, bool reset);
    void connect(Client& client);
    // A WebSocket mask.
    uint32_t mask() { return static_cast<uint32_t>(random()); }
    void queue(Client& client, const std::vector<uint8_t>& payload);
    // A close frame (code 1000).
    void queueClose(Client& client);
    void flush(Client& client);
    void send(Client& client, const std::vector<uint8_t>& payload);
    // Asks `times` times in one write, as a client in a hurry would.
    void requestLevel(Client& client, int times);
    // The client stops reading from `from` on; its socket is watched.
    void holdBack(Client& client, int64_t from);
    // A client that holds back reads at most `bytes` every periodNs, the
    // first turn one period after `from`.
    void pace(Client& client, double bytes, int64_t periodNs, int64_t from);
    // A client behind a link of bytesPerSecond: it holds back from `from` on
    // and reads at that rate, in turns of kLimitedReadPeriodNs.
    void readAtMost(Client& client, double bytesPerSecond, int64_t from);
    // Reads what is there, at most `limit` bytes (SIZE_MAX: all, for as long
    // as the client reads at all); a busy connection yields to the others
    // after a few reads. Returns the bytes read.
    std::size_t receive(Client& client, std::size_t limit);
    void updateInterest(Client& client);
    // The client has logged in, or for one that never does, upgraded.
    void settle(Client& client);
    // Ends the connection as `how`, seen at `at` (0: now), unless its role
    // takes it (Role::ended).
    void markGone(Client& client, const std::string& how, int64_t at = 0);

private:
    enum class Due { Role, Arrive, Watch, Read };
    struct Timer {
        int64_t atNs;
        Client* client;
        Due due;
        int what = 0;     // the role's
        int attempt = 0;  // the role's
        bool operator>(const Timer& other) const { return atNs > other.atNs; }
    };

    void loop();
    void enter(int phase);
    void startConnects();
    void connected(Client& client);
    // The handshake is over, for better or worse: the next client's turn.
    void handshakeOver(Client& client);
    void handle(Client& client, uint32_t events);
    void consume(Client& client, const uint8_t* data, std::size_t size, int64_t at);
    void onPacket(Client& client, uint64_t length, const std::vector<uint8_t>& payload, int64_t at);
    void onRelay(Client& receiver, const std::vector<uint8_t>& payload, int64_t at);
    void noteLevelExtents(const std::vector<uint8_t>& payload);
    void runTimers(int64_t now);
    void readTurn(Client& client, int64_t dueNs);

    std::mt19937 random;
    int epoll = -1;
    int wake = -1;
    std::vector<Client*> mine;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers;
    std::thread thread;
    uint8_t buffer[65536];
};

}  // namespace relay_load
