#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/relay_load/Measure.h"
#include "bench/relay_load/Run.h"
#include "bench/relay_load/ServerLog.h"
#include "bench/relay_load/Text.h"

namespace relay_load {

// What the run printed after the play: the join, the relay, what observers
// saw of the hostile clients, and what became of each client. It reads the
// run once every client thread has been joined. Main thread only.
class Report {
public:
    // origin: the moment the join began, t=0 of every time printed;
    // workerBusyNs: each client thread's busy time in the play, by number.
    Report(const Run& run, const ServerLog& log, int64_t origin, std::vector<int64_t> workerBusyNs,
           RelayTally limitedTotal)
        : run(run), log(log), origin(origin), workerBusyNs(std::move(workerBusyNs)),
          limitedTotal(std::move(limitedTotal)) {}

    void join(bool joined, int64_t waitEnd) const;
    void play(RelayTally& total) const;
    void observers() const;
    // Every client that is not a measuring player, and the measuring
    // players that were ended.
    void clients() const;
    // Every client behind the shaped link: its level, and when and how its
    // connection ended, as it saw it and as the server's log tells.
    void link() const;

    // What the parts of the report share.

    // "t=1.234 s" from the start of the join; "never" for 0.
    std::string at(int64_t ns) const;
    // Which phase a moment falls in.
    std::string phaseAt(int64_t ns) const;
    // What became of a connection, as the client saw it.
    std::string fate(const Client& client) const;
    // When the server logged the client's departure, or that it did not.
    std::string departureText(const Client& client) const;
    // When the server's log says the client left: 0 when it does not, or
    // when the log is not watched.
    int64_t departureOf(const Client& client) const;
    // Whether the server kept the client to the end of the play, as the
    // client and the server's log tell.
    bool stayed(const Client& client) const;
    // How many of clients stayed; how each of the others ended goes into
    // gone.
    int stayedCount(const std::vector<const Client*>& clients, Tally& gone) const;
    // The share of the play a client's thread spent outside its wait.
    std::string busyText(const Client& client) const;
    std::string receivedText(const Client& client) const;
    // "between A and B, half of them by C" of moments, in any order.
    std::string spanText(std::vector<int64_t> times) const;
    static std::string addressText(in_addr_t source);
    double playSeconds() const { return (run.endNs - run.playStartNs) / 1e9; }
    // The clients of a kind, in their order.
    std::vector<const Client*> ofKind(Kind kind) const;

    const Run& run;
    const ServerLog& log;
    const int64_t origin;
    const std::vector<int64_t> workerBusyNs;
    const RelayTally limitedTotal;  // the relays of the measuring players to the limited reader

private:
    void pause(const std::vector<uint32_t>& arrivals) const;
    void endedPlayers() const;
    void misbehaving(const Client& client) const;
};

}  // namespace relay_load
