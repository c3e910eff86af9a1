#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bench/relay_load/Namespace.h"
#include "bench/relay_load/Options.h"
#include "bench/relay_load/Run.h"
#include "bench/relay_load/ServerLog.h"
#include "bench/relay_load/ServerProcess.h"
#include "bench/relay_load/Worker.h"

namespace relay_load {

// One run of the benchmark: it starts the server (or takes a running one),
// makes the clients and their threads, leads them through the connect, the
// join and the play, and prints the report. Main thread only.
class Bench {
public:
    // network: what the namespace set-up did, printed under the first line;
    // empty without one. link: the shaped link the run goes over, set up
    // before; null without one.
    Bench(const Options& options, std::string network, ShapedLink* link) : network(std::move(network)), link(link) {
        run.options = options;
    }

    // Returns the process's exit status: 0 after a run to the end, 1 when
    // the server did not start or ended during the run.
    int execute();

private:
    std::string mixText() const;
    void makeClients();
    std::vector<std::unique_ptr<Worker>> makeWorkers();
    bool joinDone() const;
    // Gives the link's clients' end every client's address; false, having
    // said why, when it cannot.
    bool addLinkAddresses();
    // Waits out the play, taking the link down and up again on the way.
    void takeLinkDown();
    // Polls the condition (and the server's log) until it holds or the
    // phase's time-out runs out; false on the time-out.
    template <class Condition>
    bool waitFor(Condition done, int64_t since);
    void waitUntil(int64_t when);

    Run run;
    const std::string network;
    ShapedLink* const link;
    ServerProcess server;
    ServerLog log;
};

}  // namespace relay_load
