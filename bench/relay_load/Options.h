#pragma once

#include <sched.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace relay_load {

constexpr int kMaxClients = 128;  // the server's slot count
constexpr int kMaxBurst = 10'000'000;  // 290 MB of frames, queued at once
constexpr int kMaxChatBurst = 10'000;
constexpr double kMaxBlockChanges = 1000;
// A chat line longer than a connection's byte burst never goes.
constexpr int kMaxChatLineBytes = 4096;
// The measuring players share each source address three at a time, and so
// do the hostile clients that come several to an address of their own.
constexpr int kClientsPerAddress = 3;
// The addresses that many clients take, kClientsPerAddress to each.
constexpr int addressesFor(int clients) { return (clients + kClientsPerAddress - 1) / kClientsPerAddress; }

// A client that arrives while the others play.
struct Arrival {
    double rate = 0;   // bytes per second it reads at most; 0: all there is
    double start = 1;  // seconds after the play starts
};

// What the command line asks for. Main thread only, then read-only.
struct Options {
    std::string server;        // binary to start; empty with --port
    int port = 0;              // a running server's port
    pid_t pid = 0;             // a running server's process, for CPU and memory figures
    int clients = 127;
    double rate = 20.0;        // positions per second per measuring player
    double seconds = 20.0;     // length of the play phase
    int threads = 0;           // 0: chosen from the core count
    bool neverReader = false;
    bool trickler = false;
    bool flooder = false;
    // The hostile clients; each one alone or with any of the others.
    bool positionFlooder = false;
    bool chatFlooder = false;
    bool spawnFlooder = false;
    double limitedReader = 0;  // bytes per second it reads at most; 0: none
    int slowReaders = 0;
    int positionBurst = 0;     // positions in the burst; 0: no burst
    int levelAlternators = 0;
    bool unknownFlooder = false;
    bool reloginFlooder = false;
    bool preloginFlooder = false;
    double blockChanger = 0;   // block changes a second; 0: none
    int pingFlooders = 0;
    int chatBurst = 0;         // chat lines each measuring player sends as the play starts
    int levelHoarders = 0;
    double hoarderRead = 8000;  // bytes a second each hoarder reads at most
    // Besides the N: the joiners, in the order they arrive, and the
    // reconnect flooder's mode ("chat", "bare" or "longname"; empty: none).
    std::vector<Arrival> joiners;
    std::string reconnectFlooder;
    double timeout = 120.0;    // seconds per phase before giving up on it
    std::string serverCpus;    // CPU list for the started server, as taskset takes it
    uint64_t seed = 0;
    bool keep = false;         // keep the server's directory after a clean run
    // Client threads poll instead of sleeping during the play. Over loopback
    // the sending side pays for waking a sleeping receiver, so without this
    // the server's CPU figure includes the benchmark's own wake-ups.
    bool spin = false;
    // Run in a fresh network namespace with small TCP send buffers.
    bool netns = false;
    // Players that lose their connections, on addresses of their own: a lab
    // of `lab` players that reset their connections together labReset
    // seconds into the play; and behind a carrier's address, carrierPlayers
    // that stay and `phones` that each stay phoneStayMin to phoneStayMax
    // seconds from each login, then reset theirs. Each tries again `retry`
    // seconds after a refusal.
    int lab = 0;
    double labReset = 10;
    int carrierPlayers = 0;
    int phones = 0;
    double phoneStayMin = 3, phoneStayMax = 10;
    double retry = 3;
    // Chat flooders that keep to their own budgets, on addresses of their
    // own: pacedChatters connections over pacedChatAddresses addresses (0:
    // three to each), with lines of pacedChatBytes; and a talker on an
    // address of its own saying a line of talkerBytes a second.
    int pacedChatters = 0;
    int pacedChatAddresses = 0;
    int pacedChatBytes = 120;
    bool talker = false;
    int talkerBytes = 159;
    // Block flooders on addresses of their own: blockFlooders connections
    // over blockFlooderAddresses addresses (0: three to each).
    int blockFlooders = 0;
    int blockFlooderAddresses = 0;
    // The server and the clients in network namespaces of their own, joined
    // by a link of linkRate bits a second with a queue of linkQueueMs on the
    // server's side (0: none); the measuring players share linkAddresses
    // addresses (0: three to each). The link goes down linkDownAt seconds
    // into the play (negative: never) for linkDownFor seconds (0: for good).
    double linkRate = 0;
    double linkQueueMs = 300;
    double linkBurst = 0;  // bytes of the filter's bucket; 0: 10 ms of the rate, 3200 at least
    int linkAddresses = 0;
    double linkDownAt = -1;
    double linkDownFor = 0;
    // Settings for the started server's server.properties, in the order
    // given, each replacing the benchmark's own for its key.
    std::vector<std::pair<std::string, std::string>> properties;
};

void usage();

// Reads the command line into options, with the defaults that depend on the
// machine filled in. Returns false, having said why on standard error
// (nothing for --help), when it asks for nothing that can run.
bool parseOptions(int argc, char** argv, Options& options);

// The clients among the N that are not measuring players.
int hostileCount(const Options& o);

// Whether the run has joiners, the reconnect flooder, the block changer,
// ping flooders, a chat burst, level hoarders or any of the clients added
// after them (a lab, phones, ...). The lines they add to the
// report (the count of the measuring players ended, among them) are printed
// only then, so runs without them keep the same lines, to be compared.
bool hasRolesOfThePlay(const Options& o);

// The clients that arrive during the play, besides the N.
int lateCount(const Options& o);

// A CPU list such as "0,1" or "0-3" into a set; false when it is none.
bool parseCpuList(const std::string& list, cpu_set_t& set);

}  // namespace relay_load
