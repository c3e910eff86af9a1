#pragma once

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/relay_load/Client.h"
#include "bench/relay_load/Options.h"

namespace relay_load {

enum Phase : int { kConnect, kJoin, kPlay, kDone };

// What the threads share: the clients, the phase and the play's timetable.
// The main thread fills it before the workers start, except where said.
struct Run {
    Options options;
    int port = 0;
    in_addr_t serverAddress = 0;  // where the clients connect to
    std::vector<std::unique_ptr<Client>> clients;
    int maxSeq = 0;
    int64_t periodNs = 0;
    // Written by the main thread before it publishes kPlay.
    int64_t playStartNs = 0;
    int64_t sendEndNs = 0;
    int64_t endNs = 0;
    std::atomic<int> phase{kConnect};
    // Clients connect one after the other, each when the one before it has
    // its SERVER_INFO or has failed, so client i holds the server's slot i
    // on a fresh server; this is the index whose turn it is.
    std::atomic<int> nextConnect{0};
    std::vector<int> wakeFds;  // of each worker
    std::vector<int> workerOf;  // the worker of each client, by index
    // What measuring players recognise the hostile clients' chat by.
    std::string chatFloodPrefix;  // "<name>: ", the start of each flooded line as relayed
    std::string spawnJoinLine;    // the join line that names the spawn flooder
    std::atomic<int> settled{0};  // clients logged in (upgraded, those that never log in) or failed
    // The level's extents, from the first LEVEL_DATA that any client got
    // in full; 0 until then.
    std::atomic<int> levelWidth{0}, levelDepth{0}, levelHeight{0};
    // When the shaped link went down and came up again; 0 when it did not.
    // The main thread's alone.
    int64_t linkDownNs = 0, linkUpNs = 0;

    // The y of the top cells that clients change, high in the air: nobody
    // stands there, and nothing flows into or falls from it.
    int topY() const { return std::max(levelHeight.load() - 2, 0); }
};

}  // namespace relay_load
