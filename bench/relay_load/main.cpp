// relay_load: a load benchmark of the game server's play relay.
//
// It starts the server binary in a fresh directory (or uses one already
// running), connects N clients over loopback from several source addresses,
// logs them in, has them all ask for the level at once and then send
// positions at a fixed rate. Every position carries its sender and sequence
// number in its floats, so each PLAYER_POSITION a client receives is matched
// to the moment it was sent. Optional misbehaving clients (a never-reader, a
// trickler, a flooder) and hostile ones (flooders of positions, chat, spawn
// requests and log lines, readers with a narrow link or none to speak of, a
// burst of positions, clients that change the level and ask for it again and
// again) are counted among the N; their fate is reported next to the
// measuring players' figures, and what the measuring players received of the
// floods. Joiners that arrive during the play over links of a given rate,
// and a flooder of reconnects, come besides the N: the report says how long
// a joiner waited for its level, how far behind it fell and whether the
// server kept it, and for every client that was ended, when and with which
// close code and reason. Clients that share an address of their own (a lab
// that reconnects together, phones behind a carrier, chat and block-change
// flooders that each keep within their own budgets) show what the server
// shares among them. With --netns it all runs in a network namespace of
// its own whose TCP send buffers stay as small as over a real path; with
// --link the server and the clients run in two namespaces joined by a link
// of a given rate and queue.
//
// The client side runs on several threads, each with an epoll loop of its own
// over a share of the connections, so it keeps up with the server; each
// flooder writes from a thread of its own besides. Every phase has a
// time-out: a server that freezes costs time, never a hang.
//
// This is a client program of its own and talks to the OS directly; nothing
// of the server's code is linked in. bench/relay_load/README.md is its
// manual.

#include <signal.h>

#include <cstdio>
#include <string>

#include "bench/relay_load/Bench.h"
#include "bench/relay_load/Namespace.h"
#include "bench/relay_load/Options.h"

int main(int argc, char** argv) {
    relay_load::Options options;
    if (!relay_load::parseOptions(argc, argv, options)) {
        relay_load::usage();
        return 2;
    }
    std::string network;
    relay_load::ShapedLink link;
    if (options.netns) {
        std::string error;
        if (!relay_load::enterPrivateNetwork(network, error)) {
            std::fprintf(stderr, "relay_load: --netns: %s\n", error.c_str());
            return 1;
        }
    } else if (options.linkRate > 0) {
        std::string error;
        if (!link.setUp(options.linkRate, options.linkQueueMs, options.linkBurst, network, error)) {
            std::fprintf(stderr, "relay_load: --link: %s\n", error.c_str());
            return 1;
        }
    }
    // A console write after the server died must not end the benchmark.
    ::signal(SIGPIPE, SIG_IGN);
    relay_load::Bench bench(options, network, options.linkRate > 0 ? &link : nullptr);
    const int status = bench.execute();
    std::fflush(stdout);
    return status;
}
