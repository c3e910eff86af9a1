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
// close code and reason. With --netns it all runs in a network namespace of
// its own whose TCP send buffers stay as small as over a real path.
//
// The client side runs on several threads, each with an epoll loop of its own
// over a share of the connections, so it keeps up with the server; each
// flooder writes from a thread of its own besides. Every phase has a
// time-out: a server that freezes costs time, never a hang.
//
// This is a client program of its own and talks to the OS directly; nothing
// of the server's code is linked in.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// ---- Protocol ----

constexpr uint8_t kLogin = 0x00;
constexpr uint8_t kPosition = 0x01;
constexpr uint8_t kBlockChange = 0x02;
constexpr uint8_t kChat = 0x31;
constexpr uint8_t kChatMessage = 0x30;
constexpr uint8_t kRequestSpawn = 0x24;
constexpr uint8_t kRequestLevel = 0x25;
constexpr uint8_t kLoginAccepted = 0x10;
constexpr uint8_t kServerInfo = 0x11;
constexpr uint8_t kLevelData = 0x12;
constexpr uint8_t kBlockUpdate = 0x17;
constexpr uint8_t kAddPlayer = 0x20;
constexpr uint8_t kPlayerPosition = 0x21;
constexpr uint8_t kSpawnPosition = 0x23;
constexpr uint8_t kPositionRelay = 2;
constexpr int kProtocolVersion = 4;
constexpr std::size_t kPositionSize = 23;
constexpr std::size_t kLevelHeaderSize = 11;
constexpr std::size_t kBlockUpdateSize = 14;

constexpr uint8_t kOpcodeBinary = 0x2;
constexpr uint8_t kOpcodeClose = 0x8;
constexpr uint8_t kOpcodePing = 0x9;
constexpr uint8_t kOpcodePong = 0xA;

// ---- Shape of a run ----

constexpr int kMaxClients = 128;  // the server's slot count
constexpr int kMaxBurst = 10'000'000;  // 290 MB of frames, queued at once
constexpr int kMaxChatBurst = 10'000;
constexpr int kClientsPerAddress = 3;
constexpr int kTricklerRequests = 10;
constexpr std::size_t kTrickleBytes = 8192;
constexpr int64_t kTricklePeriodNs = 3'000'000'000;
constexpr int kFloodRequests = 300;
constexpr int64_t kWatchPeriodNs = 200'000'000;
constexpr float kMarkHeight = 32.0f;  // the y of every position sent
constexpr int64_t kStopGraceNs = 5'000'000'000;
constexpr int64_t kPlayLeadNs = 200'000'000;
constexpr int64_t kQuietTailNs = 1'000'000'000;
constexpr int64_t kArrivalBucketNs = 10'000'000;

// The hostile clients.
constexpr float kFloodHeight = 48.0f;  // the y of every hostile position, never kMarkHeight
constexpr std::size_t kChatFloodBytes = 30000;  // text of each flooded chat line
// A flooder queues this much at a time; below it, the next batch joins.
constexpr std::size_t kFloodBatchBytes = 64 * 1024;
// Batches one writable event may take before the thread looks at its other
// sockets (and the flooder at what it receives).
constexpr int kPumpRounds = 16;
constexpr uint8_t kUnknownId = 0x03;  // no handler behind it
constexpr uint8_t kOtherUnknownId = 0xFF;
const std::vector<uint8_t> kPingPayload = {'p', 'g'};
// A line of the chat burst: this word, the line's number and padding.
const char* const kBurstWord = "burst ";
constexpr std::size_t kBurstLineBytes = 60;
constexpr uint8_t kAlternatorTile = 1;  // rock: stays where it is put, even in the air
// The block changer's cells: at the alternators' height, from this z on,
// where neither the alternators (z 8) nor the hoarders (z 12) change any.
constexpr int kChangerFirstZ = 16;
constexpr int kHoarderZ = 12;  // the z of the level hoarders' cells
constexpr int64_t kHoardPeriodNs = 1'000'000'000;
constexpr double kMaxBlockChanges = 1000;
// An alternator whose LEVEL_DATA has not come after this long takes the
// request as dropped and goes on with its next round: a server may refuse
// repeated requests without a word, and the pressure must go on.
constexpr int64_t kRoundPatienceNs = 3'000'000'000;
constexpr int64_t kLimitedReadPeriodNs = 10'000'000;
constexpr int64_t kSlowReadPeriodNs = 1'000'000'000;
constexpr std::size_t kSlowReadBytes = 64;

// The clients that arrive during the play.
constexpr int64_t kChatPeriodNs = 1'000'000'000;  // a joiner's chat lines
const char* const kEchoWord = "echo ";  // its line: this and the line's number
// A joiner on a narrow link asks for a receive buffer of this many seconds
// of its rate, and of kMinReceiveBuffer bytes at least.
constexpr double kReceiveBufferSeconds = 0.25;
constexpr int kMinReceiveBuffer = 4096;
// The reconnect flooder: what each connection of the chat mode says, the
// long name's length, and how long an attempt may wait for the server to
// end it.
constexpr int kFloodChatLines = 32;
constexpr std::size_t kFloodChatBytes = 60;
constexpr int kFloodSpawnRequests = 2;
constexpr std::size_t kLongNameBytes = 2000;
constexpr int64_t kAttemptPatienceNs = 2'000'000'000;
const char* const kFlooderNamePrefix = "rf";  // and a serial number
// A join line: these around the name.
constexpr std::string_view kJoinedStart = "&e";
constexpr std::string_view kJoinedEnd = " joined the game";
// The first address of the clients with addresses of their own: 127.0.1.1,
// above the measuring players' 127.0.0.2 onwards.
constexpr uint32_t kOwnAddressBase = (127u << 24) | (1u << 8);

// What the non-readers may hold unread after the end: the transport's
// queue bound and the kernel's buffers both stay below it.
constexpr std::size_t kDrainLimit = 128u << 20;
constexpr int kDrainQuietMs = 20;
// The observer figures count per bucket of this length and slide windows of
// a whole number of buckets.
constexpr int64_t kObserverBucketNs = 100'000'000;
constexpr int64_t kRelayWindowNs = 1'000'000'000;  // for position relays
constexpr int64_t kLineWindowNs = 5'000'000'000;   // for chat and join lines

const char* const kReadyLine = "Input 'stop' to stop...";
const char* const kPortLostLine = "Failed to start network!";
const char* const kLeftLine = " left the game.";
const char* const kLevelSentLine = "Sent level data";
constexpr std::size_t kLogBlock = 1 << 20;

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void sleepNs(int64_t ns) {
    if (ns > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    return buffer;
}

// Texts and how often each came.
using Tally = std::vector<std::pair<std::string, int>>;

void addTo(Tally& tally, const std::string& text, int times = 1) {
    auto found = std::find_if(tally.begin(), tally.end(), [&](const auto& entry) { return entry.first == text; });
    if (found == tally.end()) {
        tally.emplace_back(text, times);
    } else {
        found->second += times;
    }
}

// "3 this; 1 that", the most frequent first.
std::string tallyText(Tally tally) {
    std::stable_sort(tally.begin(), tally.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string text;
    for (const auto& [what, times] : tally) text += format("%s%d %s", text.empty() ? "" : "; ", times, what.c_str());
    return text;
}

// ---- Options ----

// A client that arrives while the others play.
struct Arrival {
    double rate = 0;   // bytes per second it reads at most; 0: all there is
    double start = 1;  // seconds after the play starts
};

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
};

void usage() {
    std::fputs(
        "usage: relay_load [options] SERVER_BINARY\n"
        "       relay_load [options] --port PORT [--pid PID]\n"
        "  --server PATH       server binary to start in a fresh temporary directory\n"
        "  --port PORT         use a server already listening on 127.0.0.1:PORT\n"
        "  --pid PID           that server's process id, for CPU and memory figures\n"
        "  --clients N         clients in all, misbehaving ones included (default 127, at most 128)\n"
        "  --rate HZ           positions per second per measuring player (default 20)\n"
        "  --seconds S         length of the play phase (default 20)\n"
        "  --threads T         client threads (default: half the cores, 2 to 4); the flooders, the position\n"
        "                      burst and the level alternators get threads of their own besides, and so do\n"
        "                      the joiners, the level hoarders, the block changer and the reconnect flooder\n"
        "  --never-reader      add a client that asks for the level and never reads again\n"
        "  --trickler          add a client that asks for the level 10 times and reads 8 KiB every 3 s\n"
        "  --flooder           add a client that asks for the level 300 times while the others play\n"
        "hostile clients, counted among the N, alone or together:\n"
        "  --position-flooder  a player with the level sending POSITION as fast as its socket takes them\n"
        "  --chat-flooder      a player with the level sending 30,000-byte CHAT lines as fast as it can\n"
        "  --spawn-flooder     a player with the level sending REQUEST_SPAWN as fast as it can\n"
        "  --limited-reader B  a player that plays like the measuring ones but reads at most B bytes a second\n"
        "  --slow-readers N    N players that join, then read 64 bytes a second\n"
        "  --position-burst C  a player with the level that sends C positions (at most 10,000,000) in one\n"
        "                      burst as the play starts\n"
        "  --level-alternators N  N players alternating a block change high in the air and REQUEST_LEVEL,\n"
        "                      each pair sent when the LEVEL_DATA before it has arrived in full (or\n"
        "                      has not come for 3 s)\n"
        "  --unknown-flooder   a connection that never logs in and sends packet id 0x03 as fast as it can\n"
        "  --relogin-flooder   a player that logs in, then sends LOGIN again as fast as it can\n"
        "  --prelogin-flooder  a connection that never logs in and sends play packets and unknown ids\n"
        "  --ping-flooders N   N players without the level, from addresses of their own (three to each), that\n"
        "                      send WebSocket pings of 2 bytes as fast as their sockets take them\n"
        "  --chat-burst L      every measuring player sends L chat lines (at most 10,000) of about 60 bytes\n"
        "                      at once as the play starts\n"
        "  --level-hoarders N  N players, three to each address of their own, that ask for the level as the\n"
        "                      join begins and, from the start of the play, change a block high in the air\n"
        "                      and ask for the level again every second, reading at most --hoarder-read B\n"
        "                      bytes a second (default 8000)\n"
        "  --block-changer R   a player with the level that changes R blocks a second (at most 1000) high in\n"
        "                      the air, placing rock and clearing in turn, over many cells\n"
        "clients that arrive during the play, besides the N, each from an address of its own:\n"
        "  --joiner RATE[@START]  a joiner that connects START seconds into the play (default 1), logs in,\n"
        "                      asks for the level, then for its spawn, then says one chat line a second and\n"
        "                      times its echo; it reads at most RATE bytes a second (0: all), and stays to the\n"
        "                      end. Repeatable. Give --seconds long enough for the last to get its level\n"
        "  --joiners N         N joiners: the first at --joiner-start S (default 1), then one every\n"
        "                      --joiner-interval S (default 1), each reading --joiner-rate B bytes a second\n"
        "                      (default 0: all)\n"
        "  --reconnect-flooder MODE  3 connections from one address that connect, log in and close again as\n"
        "                      fast as they can from the start of the play: MODE chat sends 32 chat lines\n"
        "                      and 2 REQUEST_SPAWN after its LOGIN, bare closes at LOGIN_ACCEPTED, longname\n"
        "                      does the same with a name of 2,000 control bytes\n"
        "  --timeout S         give up on a phase after S seconds (default 120)\n"
        "  --server-cpus LIST  run the started server on these CPUs (as taskset -c takes them)\n"
        "  --seed N            seed of the players' send phases (default: random)\n"
        "  --keep              keep the server's directory after the run\n"
        "  --spin              client threads poll instead of sleeping while the players play\n"
        "  --netns             run (server included) in a fresh network namespace of its own, with lo up and\n"
        "                      tcp_wmem \"4096 16384 262144\" (needs root)\n",
        stderr);
}

// The misbehaving and hostile clients among the N.
int hostileCount(const Options& o) {
    return o.neverReader + o.trickler + o.flooder + o.positionFlooder + o.chatFlooder + o.spawnFlooder +
           (o.limitedReader > 0) + o.slowReaders + (o.positionBurst > 0) + o.levelAlternators + o.unknownFlooder +
           o.reloginFlooder + o.preloginFlooder + (o.blockChanger > 0) + o.pingFlooders + o.levelHoarders;
}

// Whether the run has joiners, the reconnect flooder, the block changer,
// ping flooders, a chat burst or level hoarders. The lines they add to the
// report (the count of the measuring players ended, among them) are printed
// only then, so runs without them keep the same lines, to be compared.
bool hasRolesOfThePlay(const Options& o) {
    return !o.joiners.empty() || !o.reconnectFlooder.empty() || o.blockChanger > 0 || o.pingFlooders > 0 ||
           o.chatBurst > 0 || o.levelHoarders > 0;
}

// The clients that arrive during the play, besides the N.
int lateCount(const Options& o) {
    return static_cast<int>(o.joiners.size()) + (o.reconnectFlooder.empty() ? 0 : kClientsPerAddress);
}

bool parseNumber(const char* text, double& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtod(text, &end);
    return errno == 0 && end != text && *end == '\0' && std::isfinite(out);
}

// RATE[@START], each at least 0.
bool parseArrival(const std::string& text, Arrival& out) {
    const std::size_t at = text.find('@');
    if (!parseNumber(text.substr(0, at).c_str(), out.rate) || out.rate < 0) return false;
    if (at != std::string::npos && (!parseNumber(text.substr(at + 1).c_str(), out.start) || out.start < 0)) {
        return false;
    }
    return true;
}

bool parseCpuList(const std::string& list, cpu_set_t& set) {
    CPU_ZERO(&set);
    std::stringstream in(list);
    std::string item;
    bool any = false;
    while (std::getline(in, item, ',')) {
        int first = 0, last = 0;
        char tail = 0;
        if (std::sscanf(item.c_str(), "%d-%d%c", &first, &last, &tail) == 2) {
        } else if (std::sscanf(item.c_str(), "%d%c", &first, &tail) == 1) {
            last = first;
        } else {
            return false;
        }
        if (first < 0 || last < first || last >= CPU_SETSIZE) return false;
        for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
        any = true;
    }
    return any;
}

// The on/off options: each names the flag it sets.
struct Switch {
    const char* name;
    bool Options::*flag;
};
constexpr Switch kSwitches[] = {
    {"--never-reader", &Options::neverReader},
    {"--trickler", &Options::trickler},
    {"--flooder", &Options::flooder},
    {"--position-flooder", &Options::positionFlooder},
    {"--chat-flooder", &Options::chatFlooder},
    {"--spawn-flooder", &Options::spawnFlooder},
    {"--unknown-flooder", &Options::unknownFlooder},
    {"--relogin-flooder", &Options::reloginFlooder},
    {"--prelogin-flooder", &Options::preloginFlooder},
    {"--keep", &Options::keep},
    {"--spin", &Options::spin},
    {"--netns", &Options::netns},
};

const Switch* findSwitch(const std::string& arg) {
    for (const Switch& option : kSwitches) {
        if (arg == option.name) return &option;
    }
    return nullptr;
}

bool parseOptions(int argc, char** argv, Options& options) {
    // --joiners and its companions, made into arrivals once all are read.
    int joinerCount = 0;
    Arrival joinerEach;
    double joinerInterval = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](double& out) {
            if (i + 1 >= argc || !parseNumber(argv[i + 1], out)) {
                std::fprintf(stderr, "relay_load: %s needs a number\n", arg.c_str());
                return false;
            }
            ++i;
            return true;
        };
        // A number of at least 0.
        auto amount = [&](double& out) {
            if (!value(out)) return false;
            if (out < 0) {
                std::fprintf(stderr, "relay_load: %s wants a number of at least 0\n", arg.c_str());
                return false;
            }
            return true;
        };
        // A whole number from 0 to most.
        auto count = [&](int& out, int most) {
            double number = 0;
            if (!value(number)) return false;
            if (!(number >= 0 && number <= most && number == std::floor(number))) {
                std::fprintf(stderr, "relay_load: %s wants a whole number from 0 to %d\n", arg.c_str(), most);
                return false;
            }
            out = static_cast<int>(number);
            return true;
        };
        double number = 0;
        if (arg == "--server" && i + 1 < argc) {
            options.server = argv[++i];
        } else if (arg == "--server-cpus" && i + 1 < argc) {
            options.serverCpus = argv[++i];
        } else if (arg == "--port") {
            if (!value(number)) return false;
            options.port = static_cast<int>(number);
        } else if (arg == "--pid") {
            if (!value(number)) return false;
            options.pid = static_cast<pid_t>(number);
        } else if (arg == "--clients") {
            if (!value(number)) return false;
            options.clients = static_cast<int>(number);
        } else if (arg == "--rate") {
            if (!value(options.rate)) return false;
        } else if (arg == "--seconds") {
            if (!value(options.seconds)) return false;
        } else if (arg == "--threads") {
            if (!value(number)) return false;
            options.threads = static_cast<int>(number);
        } else if (arg == "--timeout") {
            if (!value(options.timeout)) return false;
        } else if (arg == "--seed") {
            if (!value(number)) return false;
            options.seed = static_cast<uint64_t>(number);
        } else if (arg == "--limited-reader") {
            if (!value(options.limitedReader)) return false;
            if (!(options.limitedReader >= 1)) {
                std::fputs("relay_load: --limited-reader wants at least 1 byte a second\n", stderr);
                return false;
            }
        } else if (arg == "--block-changer") {
            if (!value(options.blockChanger)) return false;
            if (!(options.blockChanger > 0 && options.blockChanger <= kMaxBlockChanges)) {
                std::fprintf(stderr, "relay_load: --block-changer wants above 0 and at most %.0f changes a second\n",
                             kMaxBlockChanges);
                return false;
            }
        } else if (arg == "--level-hoarders") {
            if (!count(options.levelHoarders, kMaxClients)) return false;
        } else if (arg == "--hoarder-read") {
            if (!value(options.hoarderRead)) return false;
            if (!(options.hoarderRead >= 1)) {
                std::fputs("relay_load: --hoarder-read wants at least 1 byte a second\n", stderr);
                return false;
            }
        } else if (arg == "--chat-burst") {
            if (!count(options.chatBurst, kMaxChatBurst)) return false;
        } else if (arg == "--ping-flooders") {
            if (!count(options.pingFlooders, kMaxClients)) return false;
        } else if (arg == "--slow-readers") {
            if (!count(options.slowReaders, kMaxClients)) return false;
        } else if (arg == "--position-burst") {
            if (!count(options.positionBurst, kMaxBurst)) return false;
        } else if (arg == "--level-alternators") {
            if (!count(options.levelAlternators, kMaxClients)) return false;
        } else if (arg == "--joiner" && i + 1 < argc) {
            Arrival arrival;
            if (!parseArrival(argv[++i], arrival)) {
                std::fputs("relay_load: --joiner wants RATE[@START], bytes a second and seconds, each at least 0\n",
                           stderr);
                return false;
            }
            options.joiners.push_back(arrival);
        } else if (arg == "--reconnect-flooder" && i + 1 < argc) {
            options.reconnectFlooder = argv[++i];
            if (options.reconnectFlooder != "chat" && options.reconnectFlooder != "bare" &&
                options.reconnectFlooder != "longname") {
                std::fputs("relay_load: --reconnect-flooder wants chat, bare or longname\n", stderr);
                return false;
            }
        } else if (arg == "--joiners") {
            if (!count(joinerCount, kMaxClients)) return false;
        } else if (arg == "--joiner-rate") {
            if (!amount(joinerEach.rate)) return false;
        } else if (arg == "--joiner-interval") {
            if (!amount(joinerInterval)) return false;
        } else if (arg == "--joiner-start") {
            if (!amount(joinerEach.start)) return false;
        } else if (const Switch* option = findSwitch(arg)) {
            options.*option->flag = true;
        } else if (arg == "--help" || arg == "-h") {
            return false;
        } else if (!arg.empty() && arg[0] != '-' && options.server.empty()) {
            options.server = arg;
        } else {
            std::fprintf(stderr, "relay_load: unknown argument %s\n", arg.c_str());
            return false;
        }
    }
    for (int k = 0; k < joinerCount; ++k) {
        options.joiners.push_back({joinerEach.rate, joinerEach.start + k * joinerInterval});
    }
    std::stable_sort(options.joiners.begin(), options.joiners.end(),
                     [](const Arrival& a, const Arrival& b) { return a.start < b.start; });
    const int hostile = hostileCount(options);
    const int late = lateCount(options);
    if (options.server.empty() == (options.port == 0)) {
        std::fputs("relay_load: give either a server binary or --port\n", stderr);
        return false;
    }
    if (options.netns && options.port != 0) {
        std::fputs("relay_load: --netns starts its own server; a running one is outside the namespace\n", stderr);
        return false;
    }
    if (options.port < 0 || options.port > 65535) {
        std::fputs("relay_load: --port out of range\n", stderr);
        return false;
    }
    // A joiner alone may play without any measuring player.
    const int fewest = hostile + (late > 0 ? 0 : 1);
    if (options.clients < fewest || options.clients > kMaxClients - late) {
        std::fprintf(stderr, "relay_load: --clients must be %d to %d%s\n", fewest, kMaxClients - late,
                     late ? " (the server's slots, less the clients that arrive during the play)" : "");
        return false;
    }
    if (!(options.rate > 0 && options.rate <= 1000) || !(options.seconds > 1.5) || !(options.timeout > 0)) {
        std::fputs("relay_load: --rate must be above 0 (at most 1000), --seconds above 1.5, --timeout above 0\n",
                   stderr);
        return false;
    }
    cpu_set_t unused;
    if (!options.serverCpus.empty() && !parseCpuList(options.serverCpus, unused)) {
        std::fputs("relay_load: --server-cpus wants a list such as 0,1 or 0-3\n", stderr);
        return false;
    }
    if (options.threads <= 0) {
        const int cores = static_cast<int>(std::thread::hardware_concurrency());
        options.threads = std::clamp(cores / 2, 2, 4);
    }
    options.threads = std::clamp(options.threads, 1, std::max(options.clients, 1));
    if (options.seed == 0) options.seed = std::random_device{}();
    return true;
}

// ---- /proc figures ----

// User plus system time of the whole process in seconds; negative when it
// cannot be read.
double processCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces; the fields count from
    // after its closing parenthesis, where the state (field 3) comes first.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    long long utime = -1, stime = -1;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) utime = std::atoll(field.c_str());
        if (number == 15) stime = std::atoll(field.c_str());
    }
    if (utime < 0 || stime < 0) return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "Vm...:" line of /proc/<pid>/status in KiB; -1 when missing.
long statusKib(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::size_t keyLength = std::strlen(key);
    while (std::getline(in, line)) {
        if (line.compare(0, keyLength, key) == 0) return std::atol(line.c_str() + keyLength);
    }
    return -1;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// ---- A network namespace of its own ----

// The TCP send buffers of --netns: they grow to 256 KiB at most, as they
// would over a real path of modest bandwidth, where loopback lets them grow
// to 4 MiB. With loopback's, a server's writes to a slow client vanish into
// the kernel for many seconds before its own queue sees any of it.
const char* const kNetnsTcpWmem = "4096 16384 262144";

bool writeWholeFile(const char* path, const std::string& text, std::string& error) {
    std::ofstream out(path);
    out << text << "\n";
    out.flush();
    if (!out) error = format("cannot write \"%s\" to %s", text.c_str(), path);
    return static_cast<bool>(out);
}

std::string firstLineOf(const char* path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    // The kernel separates the figures with tabs.
    std::replace(line.begin(), line.end(), '\t', ' ');
    return line;
}

// A fresh namespace has a loopback interface, but down.
bool bringLoopbackUp(std::string& error) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = format("socket(AF_INET, SOCK_DGRAM): %s", std::strerror(errno));
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool done = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (done) {
        request.ifr_flags |= IFF_UP | IFF_RUNNING;
        done = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    if (!done) error = format("ioctl(SIOCSIFFLAGS, lo): %s", std::strerror(errno));
    ::close(fd);
    return done;
}

// Moves the process into a fresh network namespace, brings its loopback
// interface up and sets its TCP send buffers; describes the result in
// `text`. unshare moves the calling thread alone, so this must run before
// any thread starts; the server, forked later, inherits the namespace.
// Returns false with `error` set when a step fails.
bool enterPrivateNetwork(std::string& text, std::string& error) {
    if (::unshare(CLONE_NEWNET) != 0) {
        error = format("unshare(CLONE_NEWNET): %s (--netns needs root)", std::strerror(errno));
        return false;
    }
    // tcp_wmem belongs to the namespace of the process that writes it.
    if (!bringLoopbackUp(error) || !writeWholeFile("/proc/sys/net/ipv4/tcp_wmem", kNetnsTcpWmem, error)) {
        return false;
    }
    text = format("network: a fresh network namespace of its own with lo up; tcp_wmem %s, tcp_rmem %s",
                  firstLineOf("/proc/sys/net/ipv4/tcp_wmem").c_str(),
                  firstLineOf("/proc/sys/net/ipv4/tcp_rmem").c_str());
    return true;
}

// ---- Loopback ports ----

// A socket bound to a port of 127.0.0.1 that the system picked, and that
// port; -1 for both when that fails.
int bindLoopback(int& port) {
    port = -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
        return fd;
    }
    if (fd >= 0) ::close(fd);
    return -1;
}

// A port on 127.0.0.1 that was free a moment ago.
int freePort() {
    int port;
    const int fd = bindLoopback(port);
    if (fd >= 0) ::close(fd);
    return port;
}

// A loopback port that refuses every connection for as long as the socket
// stays open: bound, never listening. The listing host points here, so the
// server's heartbeat never leaves the machine.
class ClosedPort {
public:
    ClosedPort() { fd = bindLoopback(port); }
    ~ClosedPort() {
        if (fd >= 0) ::close(fd);
    }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    int port = -1;

private:
    int fd = -1;
};

// ---- The server's log ----

// Follows the server's standard output file and notes, with the time it saw
// them, the lines that tell what became of a connection. Main thread only.
class LogWatch {
public:
    struct Event {
        int64_t atNs;
        std::string line;
    };

    void open(const std::string& logPath) { path = logPath; }

    void poll() {
        if (path.empty()) return;
        std::ifstream in(path, std::ios::binary);
        if (!in) return;
        // Flooders can make the log grow by megabytes a second: read it in
        // blocks and look at each line in place.
        in.seekg(static_cast<std::streamoff>(offset));
        const std::size_t had = partial.size();
        std::size_t got = 0;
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
        for (std::size_t end; (end = all.find('\n', start)) != std::string_view::npos; start = end + 1) {
            const std::string_view line = all.substr(start, end - start);
            if (line.find(kLevelSentLine) != std::string_view::npos) levelSends.push_back(now);
            if (line.size() > left.size() && line.substr(line.size() - left.size()) == left) {
                departures.push_back({now, std::string(line)});
            }
        }
        partial.erase(0, start);
    }

    // When the line "<name> left the game." first appeared; 0 when it did not.
    int64_t departureOf(const std::string& name) const {
        const std::string wanted = " " + name + kLeftLine;
        for (const Event& event : departures) {
            if (event.line.size() >= wanted.size() &&
                event.line.compare(event.line.size() - wanted.size(), std::string::npos, wanted) == 0) {
                return event.atNs;
            }
        }
        return 0;
    }

    int levelSendsBetween(int64_t fromNs, int64_t toNs) const {
        return static_cast<int>(std::count_if(levelSends.begin(), levelSends.end(),
                                              [&](int64_t t) { return t >= fromNs && t < toNs; }));
    }

    bool watching() const { return !path.empty(); }

private:
    std::string path;
    std::size_t offset = 0;
    std::string partial;
    std::vector<int64_t> levelSends;
    std::vector<Event> departures;
};

// ---- The server process ----

// The size of a file in bytes; -1 when there is none.
long long fileBytes(const std::string& path) {
    std::error_code error;
    const auto size = path.empty() ? 0 : std::filesystem::file_size(path, error);
    return path.empty() || error ? -1 : static_cast<long long>(size);
}

bool fileContains(const std::string& path, const char* text) {
    std::ifstream in(path, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find(text) != std::string::npos;
}

// The server binary running in a temporary directory of its own, with its
// standard input on a pipe (for "stop") and its output in server.log there.
class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (console >= 0) ::close(console);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Prepares the directory and starts the binary until it says it is ready;
    // retries on a fresh port when another process took the chosen one first.
    // Returns false with `error` set otherwise (the server is then gone).
    bool start(const Options& options, double readyTimeoutSeconds, std::string& error) {
        char pattern[] = "/tmp/relay-load-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            error = format("mkdtemp(%s): %s", pattern, std::strerror(errno));
            return false;
        }
        directory = pattern;
        logPath = directory + "/server.log";
        // The server runs in its own directory, so a relative path would no
        // longer lead to it.
        std::error_code ignored;
        binary = std::filesystem::absolute(options.server, ignored).string();
        if (::access(binary.c_str(), X_OK) != 0) {
            error = format("%s: %s", binary.c_str(), std::strerror(errno));
            return false;
        }
        if (closedPort.port < 0) {
            error = "no closed loopback port for the listing host";
            return false;
        }
        for (int attempt = 0; attempt < 3; ++attempt) {
            port = freePort();
            if (port < 0) {
                error = format("no free loopback port: %s", std::strerror(errno));
                return false;
            }
            if (!writeProperties(error) || !launch(options, error)) return false;
            const int64_t deadline = nowNs() + static_cast<int64_t>(readyTimeoutSeconds * 1e9);
            while (nowNs() < deadline) {
                if (fileContains(logPath, kReadyLine)) return true;
                int status = 0;
                if (::waitpid(pid, &status, WNOHANG) == pid) {
                    pid = 0;
                    break;
                }
                sleepNs(20'000'000);
            }
            if (pid == 0 && fileContains(logPath, kPortLostLine)) continue;
            error = pid == 0 ? "the server exited before it was ready" : "the server did not get ready in time";
            return false;
        }
        error = "the server lost its port three times";
        return false;
    }

    bool alive() {
        if (pid <= 0) return false;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = 0;
            exitStatus = status;
            return false;
        }
        return true;
    }

    // Types "stop" at the console and waits a few seconds for the process to
    // end; kills it otherwise. Says which.
    std::string stop() {
        if (!alive()) return "had already exited";
        const int64_t asked = nowNs();
        const char line[] = "stop\n";
        if (::write(console, line, sizeof line - 1) < 0) return "console not writable: killed";
        while (nowNs() - asked < kStopGraceNs) {
            if (!alive()) return format("exited %.1f s after \"stop\"", (nowNs() - asked) / 1e9);
            sleepNs(20'000'000);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = 0;
        return format("still running %.0f s after \"stop\": killed", kStopGraceNs / 1e9);
    }

    void removeDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }

    pid_t pid = 0;
    int port = 0;
    int exitStatus = 0;
    std::string directory;
    std::string logPath;

private:
    bool writeProperties(std::string& error) {
        std::ofstream out(directory + "/server.properties");
        // Three clients share each source address; the limit leaves room.
        out << "port=" << port << "\n"
            << "listing-host=127.0.0.1:" << closedPort.port << "\n"
            << "verify-names=false\n"
            << "max-players=128\n"
            << "max-connections=" << kClientsPerAddress * 4 << "\n";
        if (!out) error = "cannot write " + directory + "/server.properties";
        return static_cast<bool>(out);
    }

    bool launch(const Options& options, std::string& error) {
        if (console >= 0) ::close(console);
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            error = format("pipe2: %s", std::strerror(errno));
            return false;
        }
        const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (logFd < 0) {
            error = format("open(%s): %s", logPath.c_str(), std::strerror(errno));
            return false;
        }
        cpu_set_t cpus;
        const bool pin = !options.serverCpus.empty() && parseCpuList(options.serverCpus, cpus);
        const pid_t parent = ::getpid();
        pid = ::fork();
        if (pid < 0) {
            error = format("fork: %s", std::strerror(errno));
            return false;
        }
        if (pid == 0) {
            // A benchmark that dies takes its server with it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            ::dup2(pipeFds[0], 0);
            ::dup2(logFd, 1);
            ::dup2(logFd, 2);
            if (pin && ::sched_setaffinity(0, sizeof cpus, &cpus) != 0) ::_exit(126);
            if (::chdir(directory.c_str()) != 0) ::_exit(125);
            ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipeFds[0]);
        ::close(logFd);
        console = pipeFds[1];
        return true;
    }

    ClosedPort closedPort;
    std::string binary;
    int console = -1;
};

// ---- WebSocket frames ----

// Splits the server's byte stream into frames without holding a large one in
// memory: of every payload only the first kKeep bytes are handed over, with
// its full length. That is all of every packet the benchmark looks into (a
// position, a join line, a close frame, the level's header), while a 30 KB
// chat line or the level costs no copy.
class FrameReader {
public:
    static constexpr std::size_t kKeep = 256;

    // Calls onFrame(opcode, payload length, kept bytes) for each frame that
    // ends within these bytes.
    template <class OnFrame>
    void feed(const uint8_t* data, std::size_t size, OnFrame&& onFrame) {
        while (size > 0) {
            if (!inPayload) {
                const std::size_t take = std::min(headerNeed - headerHave, size);
                std::memcpy(header + headerHave, data, take);
                headerHave += take;
                data += take;
                size -= take;
                if (headerHave < headerNeed) continue;
                if (headerNeed == 2) {
                    const uint8_t shortLength = header[1] & 0x7F;
                    const std::size_t lengthBytes = shortLength == 126 ? 2 : shortLength == 127 ? 8 : 0;
                    headerNeed = 2 + lengthBytes + ((header[1] & 0x80) ? 4 : 0);
                    if (headerNeed > 2) continue;
                }
                beginPayload();
                if (remaining == 0) finish(onFrame);
                continue;
            }
            const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(remaining, size));
            if (kept.size() < keepLimit) {
                const std::size_t keep = std::min<std::size_t>(take, keepLimit - kept.size());
                kept.insert(kept.end(), data, data + keep);
            }
            remaining -= take;
            data += take;
            size -= take;
            if (remaining == 0) finish(onFrame);
        }
    }

private:
    void beginPayload() {
        const uint8_t shortLength = header[1] & 0x7F;
        std::size_t at = 2;
        length = shortLength;
        if (shortLength == 126) {
            length = (uint64_t{header[2]} << 8) | header[3];
            at = 4;
        } else if (shortLength == 127) {
            length = 0;
            for (int i = 0; i < 8; ++i) length = (length << 8) | header[2 + i];
            at = 10;
        }
        masked = (header[1] & 0x80) != 0;
        if (masked) std::memcpy(mask, header + at, 4);
        opcode = header[0] & 0x0F;
        remaining = length;
        keepLimit = static_cast<std::size_t>(std::min<uint64_t>(length, kKeep));
        kept.clear();
        inPayload = true;
        headerHave = 0;
        headerNeed = 2;
    }

    template <class OnFrame>
    void finish(OnFrame& onFrame) {
        inPayload = false;
        if (masked) {
            for (std::size_t i = 0; i < kept.size(); ++i) kept[i] ^= mask[i % 4];
        }
        onFrame(opcode, length, kept);
    }

    uint8_t header[14] = {};
    std::size_t headerHave = 0;
    std::size_t headerNeed = 2;
    bool inPayload = false;
    bool masked = false;
    uint8_t mask[4] = {};
    uint8_t opcode = 0;
    uint64_t length = 0;
    uint64_t remaining = 0;
    std::size_t keepLimit = 0;
    std::vector<uint8_t> kept;
};

void putFloat(std::vector<uint8_t>& out, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(bits >> shift));
}

// A POSITION packet with these five floats.
std::vector<uint8_t> positionPacket(float x, float y, float z, float yaw, float pitch) {
    std::vector<uint8_t> packet = {kPosition, 0, 0};
    for (float value : {x, y, z, yaw, pitch}) putFloat(packet, value);
    return packet;
}

void putString(std::vector<uint8_t>& out, const std::string& text) {
    out.push_back(static_cast<uint8_t>(text.size() >> 8));
    out.push_back(static_cast<uint8_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// Appends one masked frame, binary unless said otherwise, with the length
// form its payload needs.
void appendFrame(std::vector<uint8_t>& out, const std::vector<uint8_t>& payload, uint32_t mask,
                 uint8_t opcode = kOpcodeBinary) {
    const uint8_t maskBytes[4] = {static_cast<uint8_t>(mask >> 24), static_cast<uint8_t>(mask >> 16),
                                  static_cast<uint8_t>(mask >> 8), static_cast<uint8_t>(mask)};
    const uint64_t size = payload.size();
    out.push_back(0x80 | opcode);
    if (size < 126) {
        out.push_back(static_cast<uint8_t>(0x80 | size));
    } else if (size <= 0xFFFF) {
        out.push_back(0x80 | 126);
        out.push_back(static_cast<uint8_t>(size >> 8));
        out.push_back(static_cast<uint8_t>(size));
    } else {
        out.push_back(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(size >> shift));
    }
    out.insert(out.end(), maskBytes, maskBytes + 4);
    for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(payload[i] ^ maskBytes[i % 4]);
}

float getFloat(const uint8_t* at) {
    const uint32_t bits = (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// A position names its sender and sequence number in x and z (each plus a
// half, exact in a float far beyond any run's counts); y, yaw and pitch are
// check values, so a relay that was not ours, or got mixed up, is told apart.
float yawOf(int seq) { return static_cast<float>(seq % 360); }
float pitchOf(int sender, int seq) { return static_cast<float>((sender * 31 + seq) % 181 - 90); }

// ---- Clients ----

enum class Role {
    Player,
    NeverReader,
    Trickler,
    Flooder,
    PositionFlooder,
    ChatFlooder,
    SpawnFlooder,
    LimitedReader,
    SlowReader,
    PositionBurst,
    Alternator,
    UnknownFlooder,
    ReloginFlooder,
    PreloginFlooder,
    PingFlooder,
    LevelHoarder,
    BlockChanger,
    Joiner,
    ReconnectFlooder,
};
constexpr std::size_t kRoleCount = static_cast<std::size_t>(Role::ReconnectFlooder) + 1;

const char* roleName(Role role) {
    switch (role) {
        case Role::Player: return "player";
        case Role::NeverReader: return "never-reader";
        case Role::Trickler: return "trickler";
        case Role::Flooder: return "flooder";
        case Role::PositionFlooder: return "position flooder";
        case Role::ChatFlooder: return "chat flooder";
        case Role::SpawnFlooder: return "spawn flooder";
        case Role::LimitedReader: return "limited reader";
        case Role::SlowReader: return "slow reader";
        case Role::PositionBurst: return "position burst";
        case Role::Alternator: return "level alternator";
        case Role::UnknownFlooder: return "unknown-id flooder";
        case Role::ReloginFlooder: return "relogin flooder";
        case Role::PreloginFlooder: return "prelogin flooder";
        case Role::PingFlooder: return "ping flooder";
        case Role::LevelHoarder: return "level hoarder";
        case Role::BlockChanger: return "block changer";
        case Role::Joiner: return "joiner";
        case Role::ReconnectFlooder: return "reconnect flooder";
    }
    return "?";
}

// Connections that never send LOGIN: SERVER_INFO is all they wait for.
bool logsIn(Role role) { return role != Role::UnknownFlooder && role != Role::PreloginFlooder; }

// Clients that connect during the play, at a time of their own, instead of
// before the join.
bool arrivesLate(Role role) { return role == Role::Joiner || role == Role::ReconnectFlooder; }

// Clients with a source address of their own, which no measuring player
// shares: what the server does to one address touches them alone.
bool ownsAddress(Role role) {
    return role == Role::Joiner || role == Role::ReconnectFlooder || role == Role::PingFlooder ||
           role == Role::LevelHoarder;
}

// A name the reconnect flooder logs in with: kFlooderNamePrefix and digits.
bool isFlooderName(std::string_view name) {
    const std::string_view prefix(kFlooderNamePrefix);
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// The name a server gives in place of one it does not take: "Player" and
// the slot. No other client of the benchmark sends such a name.
bool isStandInName(std::string_view name) {
    const std::string_view prefix("Player");
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// Clients that ask for the level and then their spawn as the join begins,
// and whose spawn the join waits for. The limited reader asks too, but its
// level may take seconds to arrive through its narrow link, so nobody waits.
bool joins(Role role) {
    switch (role) {
        case Role::Player:
        case Role::Flooder:
        case Role::PositionFlooder:
        case Role::ChatFlooder:
        case Role::SpawnFlooder:
        case Role::SlowReader:
        case Role::PositionBurst:
        case Role::Alternator:
        case Role::BlockChanger:
            return true;
        default:
            return false;
    }
}

// Clients that write the same packets again and again, as fast as their
// socket takes them, from the start of the play until the sending ends.
bool floods(Role role) {
    switch (role) {
        case Role::PositionFlooder:
        case Role::ChatFlooder:
        case Role::SpawnFlooder:
        case Role::UnknownFlooder:
        case Role::ReloginFlooder:
        case Role::PreloginFlooder:
        case Role::PingFlooder:
            return true;
        default:
            return false;
    }
}

// What measuring players see of the hostile clients, counted per
// kObserverBucketNs of the play from its start.
struct ObserverView {
    std::vector<uint32_t> floodRelays;  // PLAYER_POSITION of the position flooder
    std::vector<uint32_t> burstRelays;  // PLAYER_POSITION of the position burst
    std::vector<uint64_t> chatBytes;    // payload bytes of the chat flooder's CHAT_MESSAGE
    std::vector<uint32_t> joinLines;    // join lines naming the spawn flooder
    int64_t lastBurstNs = 0;            // the last relay of the burst, at any time
    uint64_t blockUpdates = 0;          // BLOCK_UPDATE of the block changer's cells
    uint64_t burstLines = 0;            // lines of the measuring players' chat burst
    std::vector<uint32_t> flooderChat;  // chat lines of the reconnect flooder's names
    std::vector<uint32_t> flooderAdds;  // ADD_PLAYER naming the reconnect flooder's players
    std::vector<uint32_t> flooderJoins; // join lines naming them

    void start(std::size_t buckets) {
        flooderChat.assign(buckets, 0);
        flooderAdds.assign(buckets, 0);
        flooderJoins.assign(buckets, 0);
        floodRelays.assign(buckets, 0);
        burstRelays.assign(buckets, 0);
        chatBytes.assign(buckets, 0);
        joinLines.assign(buckets, 0);
    }
};

enum class Link { Idle, Connecting, Upgrading, Open, Gone };

// One connection. Its worker thread owns it; the atomics are what other
// threads read while the run goes on (the main thread the milestones, the
// other workers the server id and the send times); everything else is read
// by the main thread only after the workers have been joined.
struct Client {
    int index = 0;
    Role role = Role::Player;
    int ordinal = 0;  // among the clients of its role
    std::string name;
    in_addr_t source = 0;
    int fd = -1;
    Link link = Link::Idle;
    bool reading = true;       // false once a misbehaving client stops reading its socket
    bool registered = false;   // in its worker's epoll set
    bool handshaking = false;  // holds the turn to connect (Run::nextConnect)
    bool settled = false;      // counted in Run::settled
    uint32_t interest = 0;
    std::string upgrade;     // the HTTP answer while it arrives
    FrameReader frames;
    std::vector<uint8_t> out;
    std::size_t outSent = 0;

    std::atomic<int> serverId{-1};
    std::atomic<int64_t> upgradedNs{0};  // SERVER_INFO received
    std::atomic<int64_t> loggedInNs{0};
    std::atomic<int64_t> levelNs{0};  // first LEVEL_DATA received in full
    std::atomic<int64_t> spawnNs{0};
    std::atomic<int64_t> goneNs{0};
    std::string goneHow;

    int64_t levelRequestNs = 0;  // first REQUEST_LEVEL sent
    int levelRequests = 0;
    int levelsReceived = 0;
    int64_t lastLevelNs = 0;
    uint64_t bytesIn = 0;
    uint64_t relaysIn = 0;

    // Play (measuring players): the send time of each sequence number, 0
    // until sent; read by every worker that receives the relay.
    int64_t phaseNs = 0;
    std::unique_ptr<std::atomic<int64_t>[]> sendNs;
    int sent = 0;
    bool hadLevelAtPlay = false;
    std::vector<bool> seen;  // [sender * maxSeq + seq]: relays already counted

    // What a client that does not read can still tell about its socket.
    int tcpState = 0;
    int64_t tcpChangedNs = 0;
    int unreadBytes = 0;
    // What reading the bytes that waited found after the end; empty when
    // the connection was still open behind them.
    std::string drainedHow;

    uint64_t bytesOut = 0;  // bytes the socket took
    uint64_t pongs = 0;     // WebSocket pongs received
    // Set when a send failed on a connection still read: nothing is sent
    // any more, and what is read tells how the connection ended.
    std::string sendFailure;

    // Flooders: one batch of whole frames, written again and again.
    std::vector<uint8_t> floodBatch;
    int floodFramesPerBatch = 0;
    int64_t floodStartNs = 0;
    int64_t floodEndNs = 0;   // the batches stopped: the sending ended or the connection did
    uint64_t floodBytesAtStart = 0;  // bytesOut when the flood began
    // How long the flood waited for its socket to take more, that is for
    // the server to read: when that is nearly all the time, the server sets
    // the pace, not the client.
    int64_t waitedNs = 0;
    int64_t waitingSinceNs = 0;  // 0 while it is not waiting
    int64_t burstWrittenNs = 0;  // the position burst: the socket took its last byte

    // Level alternators: the round under way and the finished ones.
    int64_t roundStartNs = 0;
    bool placeNext = true;
    int cellX = 0, cellY = 0, cellZ = 0;
    std::vector<uint32_t> roundTripsUs;
    int unansweredRounds = 0;

    // The block changer: the changes it sent and the updates of its cells
    // it received.
    int changes = 0;
    int64_t lastChangeNs = 0;
    uint64_t blockUpdatesIn = 0;

    // The reconnect flooder's connections: the attempt under way (its
    // number, whether its login was accepted) and the tallies of all, with
    // how each ended, counted by its text.
    int attempts = 0;
    int upgrades = 0;
    int accepted = 0;
    int refused = 0;
    bool attemptAccepted = false;
    Tally endings;

    // The limited reader and the joiners: the bytes a second they read at
    // most (0: all there is), the bytes they may still read now, and the
    // relay they got last.
    double readRate = 0;
    double readAllowance = 0;
    int64_t lastRelayNs = 0;
    int64_t lastRelayDelayNs = 0;

    // Slow readers read slowly from their spawn on.
    int64_t slowSinceNs = 0;

    // Joiners: when they connect, from the start of the play; the receive
    // buffer they ask for (0: the system's); their chat lines' send times
    // by sequence number and the delays of the echoes; the relays they got
    // after their level.
    int64_t arriveAfterNs = 0;
    int64_t arrivedNs = 0;
    int receiveBuffer = 0;
    std::vector<int64_t> chatSentNs;
    std::vector<uint32_t> echoDelaysUs;
    uint64_t relaysAfterLevel = 0;

    // Measuring players only.
    ObserverView view;

    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() {
        if (fd >= 0) ::close(fd);
    }
};

enum Phase : int { kConnect, kJoin, kPlay, kDone };

// What the threads share: the clients, the phase and the play's timetable.
struct Run {
    Options options;
    int port = 0;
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
};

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
    // Counted relays per kArrivalBucketNs of the play, from its start: a
    // server that stops relaying shows as a run of empty buckets.
    std::vector<uint32_t> arrivals;
};

// Wakes the worker whose loop waits on this eventfd.
void signalEventFd(int fd) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(fd, &one, sizeof one);
}

// One client thread with its epoll loop over a share of the connections. A
// dedicated worker serves one flooder (or all the level alternators): its
// loop writes as fast as the sockets take, so the measuring players' threads
// never wait for it, and the flooder never waits for them.
class Worker {
public:
    Worker(Run& run, int number, bool dedicated)
        : dedicated(dedicated), run(run), random(static_cast<uint32_t>(run.options.seed * 7919 + number)) {
        epoll = ::epoll_create1(EPOLL_CLOEXEC);
        wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = nullptr;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event);
    }
    ~Worker() {
        ::close(epoll);
        ::close(wake);
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void adopt(Client* client) { mine.push_back(client); }
    int wakeFd() const { return wake; }
    void start() { thread = std::thread([this] { loop(); }); }
    void nudge() { signalEventFd(wake); }
    void join() {
        if (thread.joinable()) thread.join();
    }

    const bool dedicated;
    RelayTally tally;         // of the relays to measuring players
    RelayTally limitedTally;  // of the relays to the limited reader

private:
    enum class Due {
        Position,
        Trickle,
        Watch,
        LimitedRead,
        SlowRead,
        Start,
        RoundCheck,
        Arrive,
        Chat,
        Change,
        Patience,
        ChatBurst,
        Hoard,
    };
    struct Timer {
        int64_t atNs;
        Client* client;
        Due what;
        int attempt = 0;  // the reconnect flooder's attempt it belongs to
        bool operator>(const Timer& other) const { return atNs > other.atNs; }
    };

    void loop() {
        int seenPhase = -1;
        epoll_event events[256];
        int64_t woke = nowNs();
        for (;;) {
            const int phase = run.phase.load(std::memory_order_acquire);
            if (phase != seenPhase) {
                seenPhase = phase;
                enter(phase);
                if (phase == kDone) return;
            }
            if (phase == kConnect) startConnects();
            runTimers(nowNs());

            int64_t waitNs = 100'000'000;
            if (!timers.empty()) waitNs = std::clamp<int64_t>(timers.top().atNs - nowNs(), 0, waitNs);
            if (phase == kPlay && run.options.spin && !dedicated) waitNs = 0;
            timespec wait{static_cast<time_t>(waitNs / 1'000'000'000), static_cast<long>(waitNs % 1'000'000'000)};
            if (phase == kPlay) tally.busyNs += nowNs() - woke;
            const int ready = ::epoll_pwait2(epoll, events, 256, &wait, nullptr);
            woke = nowNs();
            for (int i = 0; i < ready; ++i) {
                if (events[i].data.ptr == nullptr) {
                    uint64_t count;
                    [[maybe_unused]] ssize_t ignored = ::read(wake, &count, sizeof count);
                    continue;
                }
                handle(*static_cast<Client*>(events[i].data.ptr), events[i].events);
            }
        }
    }

    void enter(int phase) {
        const int64_t now = nowNs();
        if (phase == kPlay && tally.arrivals.empty()) {
            const int64_t buckets = (run.endNs - run.playStartNs) / kArrivalBucketNs + 1;
            tally.arrivals.assign(static_cast<std::size_t>(buckets), 0);
        }
        for (Client* client : mine) {
            if (phase == kPlay && arrivesLate(client->role)) {
                timers.push({run.playStartNs + client->arriveAfterNs, client, Due::Arrive});
                continue;
            }
            if (client->link != Link::Open) continue;
            if (client->loggedInNs.load() == 0 && logsIn(client->role)) continue;
            if (phase == kJoin) {
                enterJoin(*client, now);
            } else if (phase == kPlay) {
                enterPlay(*client);
            } else if (phase == kDone && !client->reading) {
                watch(*client, now);
                drain(*client);
            }
        }
    }

    void enterJoin(Client& client, int64_t now) {
        switch (client.role) {
            case Role::Trickler:
                requestLevel(client, kTricklerRequests);
                timers.push({now + kTricklePeriodNs, &client, Due::Trickle});
                break;
            case Role::UnknownFlooder:
            case Role::PreloginFlooder:
            case Role::ReloginFlooder:
            case Role::PingFlooder:
                return;  // no part in the join
            default:
                requestLevel(client, 1);
                break;
        }
        if (client.role == Role::NeverReader || client.role == Role::Trickler || client.readRate > 0) {
            client.reading = false;
            timers.push({now, &client, Due::Watch});
        }
        if (client.readRate > 0) timers.push({now + kLimitedReadPeriodNs, &client, Due::LimitedRead});
        updateInterest(client);
    }

    void enterPlay(Client& client) {
        switch (client.role) {
            case Role::Player:
            case Role::LimitedReader:
                client.hadLevelAtPlay = client.levelNs.load() != 0;
                client.seen.assign(run.clients.size() * static_cast<std::size_t>(run.maxSeq), false);
                if (client.role == Role::Player) {
                    client.view.start(static_cast<std::size_t>((run.endNs - run.playStartNs) / kObserverBucketNs + 1));
                }
                timers.push({run.playStartNs + client.phaseNs, &client, Due::Position});
                if (client.role == Role::Player && run.options.chatBurst > 0) {
                    timers.push({run.playStartNs, &client, Due::ChatBurst});
                }
                break;
            case Role::Flooder:
                requestLevel(client, kFloodRequests);
                break;
            default:
                // The hostile clients begin with the measuring players' first
                // positions.
                if (floods(client.role) || client.role == Role::PositionBurst || client.role == Role::Alternator ||
                    client.role == Role::BlockChanger || client.role == Role::LevelHoarder) {
                    timers.push({run.playStartNs, &client, Due::Start});
                }
                break;
        }
    }

    void start(Client& client) {
        if (client.role == Role::Alternator) {
            startRound(client);
        } else if (client.role == Role::PositionBurst) {
            startBurst(client);
        } else if (client.role == Role::BlockChanger) {
            changeBlock(client, run.playStartNs);
        } else if (client.role == Role::LevelHoarder) {
            hoard(client, run.playStartNs);
        } else {
            startFlood(client);
        }
    }

    // A joiner arrives: it connects now, and a narrow link holds back its
    // reading from the first byte on.
    void arrive(Client& client, int64_t now) {
        if (client.role == Role::ReconnectFlooder) return beginAttempt(client, now);
        client.arrivedNs = now;
        if (client.readRate > 0) {
            client.reading = false;
            timers.push({now + kLimitedReadPeriodNs, &client, Due::LimitedRead});
            timers.push({now, &client, Due::Watch});
        }
        connect(client);
    }

    // ---- the reconnect flooder ----

    // A fresh connection in place of the one before, as long as the play
    // sends.
    void beginAttempt(Client& client, int64_t now) {
        if (client.floodStartNs == 0) client.floodStartNs = now;
        if (now >= run.sendEndNs) {
            client.floodEndNs = now;
            return;
        }
        ++client.attempts;
        client.attemptAccepted = false;
        client.name = kFlooderNamePrefix + std::to_string(++flooderNames);
        client.link = Link::Idle;
        client.registered = false;
        client.interest = 0;
        client.upgrade.clear();
        client.frames = FrameReader();
        client.out.clear();
        client.outSent = 0;
        client.sendFailure.clear();
        timers.push({now + kAttemptPatienceNs, &client, Due::Patience, client.attempts});
        connect(client);
    }

    // What an attempt sends once it is upgraded: its LOGIN, and in the chat
    // mode the lines, the spawn requests and its close frame behind it.
    void flooderLogin(Client& client) {
        ++client.upgrades;
        std::vector<uint8_t> login = {kLogin, kProtocolVersion};
        if (run.options.reconnectFlooder == "longname") {
            std::string name(kLongNameBytes, '\0');
            for (std::size_t i = 0; i < name.size(); ++i) name[i] = static_cast<char>(0x01 + i % 0x1F);
            putString(login, name);
        } else {
            putString(login, client.name);
        }
        putString(login, "");
        queuePacket(client, login);
        if (run.options.reconnectFlooder == "chat") {
            for (int line = 0; line < kFloodChatLines; ++line) {
                std::string text = format("flood line %d of %s ", line, client.name.c_str());
                text.resize(kFloodChatBytes, 'x');
                std::vector<uint8_t> chat = {kChat};
                putString(chat, text);
                queuePacket(client, chat);
            }
            for (int i = 0; i < kFloodSpawnRequests; ++i) queuePacket(client, {kRequestSpawn});
            queueClose(client);
        }
        flush(client);
    }

    // A close frame (code 1000): the server answers with its own and ends
    // the connection first, so the flooder's side keeps no TIME_WAIT.
    void queueClose(Client& client) {
        appendFrame(client.out, {0x03, 0xE8}, static_cast<uint32_t>(random()), kOpcodeClose);
    }

    void onFlooderPacket(Client& client, const std::vector<uint8_t>& payload) {
        if (payload[0] == kServerInfo) {
            flooderLogin(client);
        } else if (payload[0] == kLoginAccepted && !client.attemptAccepted) {
            client.attemptAccepted = true;
            ++client.accepted;
            if (run.options.reconnectFlooder != "chat") {
                queueClose(client);
                flush(client);
            }
        }
    }

    // The attempt is over, however it ended; the next begins at once, or a
    // moment later when this one could not even connect.
    void endAttempt(Client& client, std::string how, bool abort) {
        if (!client.sendFailure.empty()) how += " (after a " + client.sendFailure + ")";
        const bool refusal = !client.attemptAccepted && how.rfind("closed by the server:", 0) == 0;
        client.refused += refusal;
        addTo(client.endings, (client.attemptAccepted ? "after LOGIN_ACCEPTED, " : "before LOGIN_ACCEPTED, ") + how);
        const bool connected = client.link != Link::Connecting;
        // Gone until the next attempt, so the loops over this connection's
        // bytes stop here.
        client.link = Link::Gone;
        if (client.fd >= 0) {
            if (abort) {
                const linger reset{1, 0};
                ::setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            }
            ::close(client.fd);
            client.fd = -1;
        }
        client.registered = false;
        timers.push({nowNs() + (connected ? 0 : kLimitedReadPeriodNs), &client, Due::Arrive});
    }

    // ---- connecting ----

    void startConnects() {
        for (Client* client : mine) {
            if (client->link != Link::Idle || client->index != run.nextConnect.load() || arrivesLate(client->role)) {
                continue;
            }
            client->handshaking = true;
            connect(*client);
        }
    }

    void connect(Client& client) {
        client.link = Link::Connecting;
        client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (client.fd < 0) return markGone(client, format("socket: %s", std::strerror(errno)));
        // Positions are small and timed; a real game client does not hold
        // them back either.
        int one = 1;
        ::setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The reconnect flooder ends connections by the thousand: connect
        // picks the port by the whole address pair, so ports still in
        // TIME_WAIT serve again.
        if (client.role == Role::ReconnectFlooder) {
            ::setsockopt(client.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        }
        // Set before the connect, so the window offered from the start fits.
        if (client.receiveBuffer > 0) {
            ::setsockopt(client.fd, SOL_SOCKET, SO_RCVBUF, &client.receiveBuffer, sizeof client.receiveBuffer);
        }
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = client.source;
        if (::bind(client.fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            return markGone(client, format("bind(%s): %s", inet_ntoa(source.sin_addr), std::strerror(errno)));
        }
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(static_cast<uint16_t>(run.port));
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(client.fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 && errno != EINPROGRESS) {
            return markGone(client, format("connect(127.0.0.1:%d): %s", run.port, std::strerror(errno)));
        }
        updateInterest(client);
    }

    void connected(Client& client) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) return markGone(client, format("connect(127.0.0.1:%d): %s", run.port, std::strerror(error)));
        client.link = Link::Upgrading;
        const std::string request = format(
            "GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
            run.port);
        client.out.insert(client.out.end(), request.begin(), request.end());
        flush(client);
    }

    // The handshake is over, for better or worse: the next client's turn.
    void handshakeOver(Client& client) {
        if (!client.handshaking) return;
        client.handshaking = false;
        const int next = client.index + 1;
        run.nextConnect.store(next);
        if (next < static_cast<int>(run.clients.size())) {
            signalEventFd(run.wakeFds[static_cast<std::size_t>(run.workerOf[static_cast<std::size_t>(next)])]);
        }
    }

    void settle(Client& client) {
        if (client.settled) return;
        client.settled = true;
        run.settled.fetch_add(1);
    }

    // ---- sending ----

    void sendPacket(Client& client, const std::vector<uint8_t>& payload) {
        queuePacket(client, payload);
        flush(client);
    }

    void queuePacket(Client& client, const std::vector<uint8_t>& payload) {
        appendFrame(client.out, payload, static_cast<uint32_t>(random()));
    }

    // Asks `times` times in one write, as a client in a hurry would.
    void requestLevel(Client& client, int times) {
        for (int i = 0; i < times; ++i) queuePacket(client, {kRequestLevel});
        if (client.levelRequestNs == 0) client.levelRequestNs = nowNs();
        client.levelRequests += times;
        flush(client);
    }

    // ---- the hostile clients' sending ----

    // A position that measuring players tell from their own by its y, and
    // whose x names the sender, as theirs do.
    static std::vector<uint8_t> hostilePosition(const Client& client) {
        return positionPacket(static_cast<float>(client.index) + 0.5f, kFloodHeight, 0.5f, 0.0f, 0.0f);
    }

    static std::vector<uint8_t> loginPacket(const Client& client) {
        std::vector<uint8_t> login = {kLogin, kProtocolVersion};
        putString(login, client.name);
        putString(login, "");  // no session key: the server does not verify names
        return login;
    }

    static std::vector<uint8_t> blockChange(int x, int y, int z, uint8_t tile, uint8_t mode) {
        std::vector<uint8_t> packet = {kBlockChange};
        for (int value : {x, y, z}) {
            for (int shift = 24; shift >= 0; shift -= 8) packet.push_back(static_cast<uint8_t>(value >> shift));
        }
        packet.push_back(tile);
        packet.push_back(mode);
        return packet;
    }

    // What a flooder repeats, in order.
    static std::vector<std::vector<uint8_t>> floodPackets(const Client& client) {
        switch (client.role) {
            case Role::PositionFlooder: return {hostilePosition(client)};
            case Role::ChatFlooder: {
                std::vector<uint8_t> chat = {kChat};
                putString(chat, std::string(kChatFloodBytes, 'a'));
                return {chat};
            }
            case Role::SpawnFlooder: return {{kRequestSpawn}};
            case Role::UnknownFlooder: return {{kUnknownId}};
            case Role::ReloginFlooder: return {loginPacket(client)};
            case Role::PreloginFlooder: {
                // Every handled packet but LOGIN, which a connection without
                // a login must not get through, and two ids nothing handles.
                std::vector<uint8_t> chat = {kChat};
                putString(chat, "hello");
                return {hostilePosition(client), blockChange(1, 1, 1, kAlternatorTile, 1), chat, {kRequestSpawn},
                        {kRequestLevel}, {kUnknownId}, {kOtherUnknownId}};
            }
            default: return {};
        }
    }

    void startFlood(Client& client) {
        std::vector<uint8_t> cycle;
        std::size_t framesPerCycle = 1;
        if (client.role == Role::PingFlooder) {
            appendFrame(cycle, kPingPayload, static_cast<uint32_t>(random()), kOpcodePing);
        } else {
            const std::vector<std::vector<uint8_t>> packets = floodPackets(client);
            for (const auto& packet : packets) appendFrame(cycle, packet, static_cast<uint32_t>(random()));
            framesPerCycle = packets.size();
        }
        const std::size_t cycles = std::max<std::size_t>(1, kFloodBatchBytes / cycle.size());
        client.floodBatch.clear();
        for (std::size_t i = 0; i < cycles; ++i) client.floodBatch.insert(client.floodBatch.end(), cycle.begin(), cycle.end());
        client.floodFramesPerBatch = static_cast<int>(cycles * framesPerCycle);
        client.floodStartNs = nowNs();
        client.floodBytesAtStart = client.bytesOut;
        pump(client);
    }

    // Keeps a flooder's socket full while the flood lasts: whenever the
    // socket has taken the batch queued, the next one joins. After a few
    // batches it lets the thread look at what it receives, with one batch
    // queued, so the socket's writability brings it back: at once while
    // the socket has room, when the server has read enough otherwise.
    void pump(Client& client) {
        if (client.waitingSinceNs != 0) {
            client.waitedNs += nowNs() - client.waitingSinceNs;
            client.waitingSinceNs = 0;
        }
        for (int round = 0; round < kPumpRounds && client.link != Link::Gone; ++round) {
            if (client.out.empty() && !refill(client)) return;
            flush(client);
            if (!client.out.empty()) break;  // the socket is full
        }
        if (client.link == Link::Gone) return;
        if (client.out.empty() && refill(client)) updateInterest(client);
        if (!client.out.empty()) client.waitingSinceNs = nowNs();
    }

    bool refill(Client& client) {
        if (client.floodBatch.empty() || client.floodEndNs != 0) return false;
        const int64_t now = nowNs();
        if (now >= run.sendEndNs || !client.sendFailure.empty()) {
            client.floodEndNs = now;
            return false;
        }
        client.out.insert(client.out.end(), client.floodBatch.begin(), client.floodBatch.end());
        return true;
    }

    // All the burst in one write, as far as the socket takes it; the rest as
    // it becomes writable.
    void startBurst(Client& client) {
        std::vector<uint8_t> frame;
        appendFrame(frame, hostilePosition(client), static_cast<uint32_t>(random()));
        const std::size_t count = static_cast<std::size_t>(run.options.positionBurst);
        client.out.reserve(client.out.size() + frame.size() * count);
        for (std::size_t i = 0; i < count; ++i) client.out.insert(client.out.end(), frame.begin(), frame.end());
        client.floodStartNs = nowNs();
        client.floodBytesAtStart = client.bytesOut;
        flush(client);
    }

    // A level alternator's round: a block placed or cleared high in the air,
    // then the level, which shows the change; the next round when it is in.
    void startRound(Client& client) {
        if (client.levelNs.load() == 0 || nowNs() >= run.sendEndNs) return;
        queuePacket(client, blockChange(client.cellX, client.cellY, client.cellZ, kAlternatorTile,
                                        client.placeNext ? 1 : 0));
        client.placeNext = !client.placeNext;
        queuePacket(client, {kRequestLevel});
        ++client.levelRequests;
        client.roundStartNs = nowNs();
        timers.push({client.roundStartNs + kRoundPatienceNs, &client, Due::RoundCheck});
        flush(client);
    }

    // One change at its turn: cell after cell at the top of the level, each
    // placed and then, at the next turn, cleared.
    void changeBlock(Client& client, int64_t dueNs) {
        const int64_t now = nowNs();
        const int width = run.levelWidth.load(), depth = run.levelDepth.load(), height = run.levelHeight.load();
        if (now >= run.sendEndNs || width <= 0 || depth <= kChangerFirstZ) return;
        const int cell = client.changes / 2;
        const int x = cell % width;
        const int z = kChangerFirstZ + (cell / width) % (depth - kChangerFirstZ);
        const bool place = client.changes % 2 == 0;
        sendPacket(client, blockChange(x, std::max(height - 2, 0), z, kAlternatorTile, place ? 1 : 0));
        ++client.changes;
        client.lastChangeNs = now;
        const int64_t period = static_cast<int64_t>(1e9 / run.options.blockChanger);
        // A turn that came late is skipped rather than made up in a burst.
        int64_t next = dueNs + period;
        if (next <= now) next += ((now - next) / period + 1) * period;
        timers.push({next, &client, Due::Change});
    }

    // A level hoarder's round: its cell at the top of the level placed or
    // cleared, so the level is new, and the level asked for again, whatever
    // became of the last request.
    void hoard(Client& client, int64_t dueNs) {
        if (nowNs() >= run.sendEndNs) return;
        const int width = run.levelWidth.load(), depth = run.levelDepth.load(), height = run.levelHeight.load();
        if (width > 0 && depth > kHoarderZ) {
            queuePacket(client, blockChange((8 + 2 * client.ordinal) % width, std::max(height - 2, 0), kHoarderZ,
                                            kAlternatorTile, client.placeNext ? 1 : 0));
            client.placeNext = !client.placeNext;
        }
        queuePacket(client, {kRequestLevel});
        ++client.levelRequests;
        flush(client);
        timers.push({dueNs + kHoardPeriodNs, &client, Due::Hoard});
    }

    void flush(Client& client) {
        if (!client.sendFailure.empty()) {
            client.out.clear();
            client.outSent = 0;
        }
        while (client.outSent < client.out.size() && client.link != Link::Gone) {
            const ssize_t n = ::send(client.fd, client.out.data() + client.outSent, client.out.size() - client.outSent,
                                     MSG_NOSIGNAL);
            if (n > 0) {
                client.outSent += static_cast<std::size_t>(n);
                client.bytesOut += static_cast<uint64_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            } else {
                const std::string failure = format("send failed: %s", std::strerror(errno));
                if (!client.reading) return markGone(client, failure);
                // A server that ends a flooder tends to say why in a close
                // frame, which may still wait to be read: the receiving
                // side ends the connection, and the failure joins its story.
                client.sendFailure = failure;
                client.out.clear();
                client.outSent = 0;
                break;
            }
        }
        if (client.outSent == client.out.size()) {
            client.out.clear();
            client.outSent = 0;
            if (client.role == Role::PositionBurst && client.floodStartNs != 0 && client.burstWrittenNs == 0 &&
                client.sendFailure.empty()) {
                client.burstWrittenNs = nowNs();
            }
        }
        updateInterest(client);
    }

    void updateInterest(Client& client) {
        if (client.link == Link::Gone) return;
        uint32_t wanted = 0;
        if (client.link == Link::Connecting || !client.out.empty()) wanted |= EPOLLOUT;
        if (client.reading && client.link != Link::Connecting) wanted |= EPOLLIN;
        if (client.registered && wanted == client.interest) return;
        epoll_event event{};
        event.events = wanted;
        event.data.ptr = &client;
        if (wanted == 0) {
            if (client.registered) ::epoll_ctl(epoll, EPOLL_CTL_DEL, client.fd, &event);
            client.registered = false;
        } else {
            ::epoll_ctl(epoll, client.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, client.fd, &event);
            client.registered = true;
        }
        client.interest = wanted;
    }

    // ---- receiving ----

    void handle(Client& client, uint32_t events) {
        if (client.link == Link::Gone) return;
        if (client.link == Link::Connecting) {
            if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) connected(client);
            return;
        }
        // A broken connection that is not read is found by the write.
        if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
            if (client.floodStartNs != 0 && floods(client.role)) {
                pump(client);
            } else {
                flush(client);
            }
        }
        if (client.link != Link::Gone && (events & (EPOLLIN | EPOLLERR | EPOLLHUP))) receive(client, SIZE_MAX);
    }

    // Reads what is there, at most `limit` bytes (SIZE_MAX: all, for as long
    // as the client reads at all); a busy connection yields to the others
    // after a few reads. Returns the bytes read.
    std::size_t receive(Client& client, std::size_t limit) {
        const bool all = limit == SIZE_MAX;
        std::size_t got = 0;
        for (int reads = 0; reads < 16 && limit > 0 && client.link != Link::Gone && (client.reading || !all);
             ++reads) {
            const ssize_t n = ::recv(client.fd, buffer, std::min(limit, sizeof buffer), 0);
            const int64_t at = nowNs();
            if (n == 0) {
                markGone(client, "closed by the server without a close frame");
                break;
            }
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                if (errno == EINTR) continue;
                markGone(client, format("receive failed: %s", std::strerror(errno)));
                break;
            }
            limit -= static_cast<std::size_t>(n);
            got += static_cast<std::size_t>(n);
            client.bytesIn += static_cast<uint64_t>(n);
            consume(client, buffer, static_cast<std::size_t>(n), at);
            if (static_cast<std::size_t>(n) < sizeof buffer) break;
        }
        return got;
    }

    static std::string closeText(const std::vector<uint8_t>& payload) {
        const int code = payload.size() >= 2 ? (payload[0] << 8) | payload[1] : -1;
        const std::string reason = payload.size() > 2 ? std::string(payload.begin() + 2, payload.end()) : "";
        return format("closed by the server: %d \"%s\"", code, reason.c_str());
    }

    // Reads, after the end, what waited unread behind a client that held
    // back, to learn whether and how the server ended the connection. Only
    // the frames' kinds are looked at: the figures of the play stay as they
    // were at its end. A connection the server has ended may still have
    // bytes on the way, which the reading lets out (a full window holds back
    // even the end of the stream), so it stops only after kDrainQuietMs
    // without any.
    void drain(Client& client) {
        if (client.link != Link::Open) return;
        std::size_t left = kDrainLimit;
        while (left > 0 && client.drainedHow.empty()) {
            const ssize_t n = ::recv(client.fd, buffer, std::min(left, sizeof buffer), 0);
            if (n == 0) {
                client.drainedHow = "closed by the server without a close frame";
            } else if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    client.drainedHow = format("receive failed: %s", std::strerror(errno));
                    return;
                }
                pollfd readable{client.fd, POLLIN, 0};
                if (::poll(&readable, 1, kDrainQuietMs) <= 0) return;
            } else {
                left -= static_cast<std::size_t>(n);
                client.frames.feed(buffer, static_cast<std::size_t>(n),
                                   [&](uint8_t opcode, uint64_t, const std::vector<uint8_t>& payload) {
                                       if (opcode == kOpcodeClose && client.drainedHow.empty()) {
                                           client.drainedHow = closeText(payload);
                                       }
                                   });
            }
        }
    }

    void consume(Client& client, const uint8_t* data, std::size_t size, int64_t at) {
        if (client.link == Link::Upgrading) {
            client.upgrade.append(reinterpret_cast<const char*>(data), size);
            // A server that turns a connection away before its upgrade may
            // answer with a close frame alone, no HTTP status line before
            // it; the bytes so far are read again until the frame is whole.
            if (static_cast<uint8_t>(client.upgrade[0]) == (0x80 | kOpcodeClose)) {
                FrameReader reader;
                std::string how;
                reader.feed(reinterpret_cast<const uint8_t*>(client.upgrade.data()), client.upgrade.size(),
                            [&](uint8_t opcode, uint64_t, const std::vector<uint8_t>& payload) {
                                if (opcode == kOpcodeClose && how.empty()) how = closeText(payload);
                            });
                if (!how.empty()) markGone(client, how + ", in place of the upgrade answer", at);
                return;
            }
            const std::size_t end = client.upgrade.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (client.upgrade.size() > 4096) markGone(client, "no end to the upgrade answer");
                return;
            }
            const std::string status = client.upgrade.substr(0, client.upgrade.find("\r\n"));
            if (status.find(" 101 ") == std::string::npos) return markGone(client, "upgrade refused: " + status);
            client.link = Link::Open;
            const std::string rest = client.upgrade.substr(end + 4);
            client.upgrade.clear();
            data = reinterpret_cast<const uint8_t*>(rest.data());
            return consume(client, data, rest.size(), at);
        }
        client.frames.feed(data, size, [&](uint8_t opcode, uint64_t length, const std::vector<uint8_t>& payload) {
            if (client.link == Link::Gone) return;
            if (opcode == kOpcodeClose) return markGone(client, closeText(payload), at);
            if (opcode == kOpcodePong) ++client.pongs;
            if (opcode == kOpcodeBinary && !payload.empty()) onPacket(client, length, payload, at);
        });
    }

    void onPacket(Client& client, uint64_t length, const std::vector<uint8_t>& payload, int64_t at) {
        if (client.role == Role::ReconnectFlooder) return onFlooderPacket(client, payload);
        switch (payload[0]) {
            case kServerInfo:
                if (client.upgradedNs.load() == 0) client.upgradedNs.store(at);
                handshakeOver(client);
                if (!logsIn(client.role)) {
                    // Upgraded is as far as it goes before the play.
                    settle(client);
                } else if (client.loggedInNs.load() == 0) {
                    sendPacket(client, loginPacket(client));
                }
                break;
            case kLoginAccepted:
                if (payload.size() >= 2 && client.loggedInNs.load() == 0) {
                    client.serverId.store(payload[1]);
                    client.loggedInNs.store(at);
                    settle(client);
                    if (client.role == Role::Joiner) requestLevel(client, 1);
                }
                break;
            case kLevelData:
                if (!levelDataFits(length, payload)) {
                    ++tally.malformed;
                    break;
                }
                ++client.levelsReceived;
                client.lastLevelNs = at;
                noteLevelExtents(payload);
                if (client.levelNs.load() == 0) {
                    if (client.role == Role::Alternator) chooseCell(client, payload);
                    client.levelNs.store(at);
                    if (joins(client.role) || client.role == Role::LimitedReader || client.role == Role::Joiner ||
                        client.role == Role::LevelHoarder) {
                        sendPacket(client, {kRequestSpawn});
                    }
                    if (client.role == Role::Joiner) timers.push({at, &client, Due::Chat});
                }
                if (client.role == Role::Alternator && client.roundStartNs != 0) {
                    if (at <= run.endNs) {
                        client.roundTripsUs.push_back(static_cast<uint32_t>((at - client.roundStartNs) / 1000));
                    }
                    client.roundStartNs = 0;
                    startRound(client);
                }
                break;
            case kSpawnPosition:
                if (client.spawnNs.load() == 0) {
                    client.spawnNs.store(at);
                    if (client.role == Role::SlowReader) slowDown(client, at);
                }
                break;
            case kChatMessage:
                onChat(client, length, payload, at);
                break;
            case kPlayerPosition:
                ++client.relaysIn;
                onRelay(client, payload, at);
                break;
            case kBlockUpdate:
                onBlockUpdate(client, payload, at);
                break;
            case kAddPlayer:
                onAddPlayer(client, payload, at);
                break;
            default:
                break;
        }
    }

    void noteLevelExtents(const std::vector<uint8_t>& payload) {
        if (run.levelWidth.load() != 0) return;
        run.levelDepth.store((payload[3] << 8) | payload[4]);
        run.levelHeight.store((payload[5] << 8) | payload[6]);
        run.levelWidth.store((payload[1] << 8) | payload[2]);
    }

    static int getInt(const uint8_t* at) {
        return static_cast<int>((uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3]);
    }

    // A change of one of the block changer's cells: at the top of the
    // level, from kChangerFirstZ on. The server's own changes (water,
    // grass) never reach that high.
    void onBlockUpdate(Client& receiver, const std::vector<uint8_t>& payload, int64_t at) {
        if (run.options.blockChanger <= 0 || payload.size() < kBlockUpdateSize) return;
        const int y = getInt(&payload[5]), z = getInt(&payload[9]);
        if (y != std::max(run.levelHeight.load() - 2, 0) || z < kChangerFirstZ) return;
        if (at < run.playStartNs || at > run.endNs) return;
        if (receiver.role == Role::BlockChanger) ++receiver.blockUpdatesIn;
        if (receiver.role == Role::Player && receiver.hadLevelAtPlay) ++receiver.view.blockUpdates;
    }

    // High in the air inside the level's extents (from the LEVEL_DATA
    // header), one cell apart for each alternator: nobody stands there, and
    // nothing flows into or falls from it.
    static void chooseCell(Client& client, const std::vector<uint8_t>& payload) {
        const int width = (payload[1] << 8) | payload[2];
        const int depth = (payload[3] << 8) | payload[4];
        const int height = (payload[5] << 8) | payload[6];
        client.cellX = width > 0 ? (8 + 2 * client.ordinal) % width : 0;
        client.cellY = std::max(height - 2, 0);
        client.cellZ = depth > 8 ? 8 : 0;
    }

    // From its spawn on a slow reader reads kSlowReadBytes a second.
    void slowDown(Client& client, int64_t at) {
        client.reading = false;
        client.slowSinceNs = at;
        timers.push({at, &client, Due::Watch});
        timers.push({at + kSlowReadPeriodNs, &client, Due::SlowRead});
        updateInterest(client);
    }

    // The bucket of the observer figures that a moment falls in; npos
    // outside the play.
    std::size_t observerBucket(const Client& receiver, int64_t at) const {
        if (at < run.playStartNs || at > run.endNs) return std::string::npos;
        const std::size_t bucket = static_cast<std::size_t>((at - run.playStartNs) / kObserverBucketNs);
        return bucket < receiver.view.joinLines.size() ? bucket : std::string::npos;
    }

    void onChat(Client& receiver, uint64_t length, const std::vector<uint8_t>& payload, int64_t at) {
        if (receiver.role == Role::Joiner) return onEcho(receiver, payload, at);
        if (receiver.role != Role::Player || !receiver.hadLevelAtPlay || payload.size() < 3) return;
        const std::size_t bucket = observerBucket(receiver, at);
        if (bucket == std::string::npos) return;
        const std::size_t textLength = static_cast<std::size_t>((payload[1] << 8) | payload[2]);
        const std::string_view text(reinterpret_cast<const char*>(payload.data() + 3), payload.size() - 3);
        if (!run.chatFloodPrefix.empty() && text.substr(0, run.chatFloodPrefix.size()) == run.chatFloodPrefix) {
            receiver.view.chatBytes[bucket] += length;
        } else if (!run.spawnJoinLine.empty() && textLength == run.spawnJoinLine.size() && text == run.spawnJoinLine) {
            ++receiver.view.joinLines[bucket];
        } else if (run.options.chatBurst > 0 && isBurstLine(text)) {
            ++receiver.view.burstLines;
        } else if (!run.options.reconnectFlooder.empty()) {
            const std::size_t colon = text.find(": ");
            if (colon != std::string_view::npos && isFlooderName(text.substr(0, colon))) {
                ++receiver.view.flooderChat[bucket];
            } else if (text.size() >= kJoinedStart.size() + kJoinedEnd.size() &&
                       text.substr(0, kJoinedStart.size()) == kJoinedStart &&
                       text.substr(text.size() - kJoinedEnd.size()) == kJoinedEnd) {
                // A player without the level goes by no name in the join
                // line, and the flooder's are the only ones here that ask
                // for their spawn without it.
                const std::string_view name =
                    text.substr(kJoinedStart.size(), text.size() - kJoinedStart.size() - kJoinedEnd.size());
                if (name.empty() || isFlooderName(name)) ++receiver.view.flooderJoins[bucket];
            }
        }
    }

    // "<name>: burst ..." from a measuring player.
    bool isBurstLine(std::string_view text) const {
        const std::size_t colon = text.find(": ");
        if (colon == std::string_view::npos) return false;
        const std::string_view rest = text.substr(colon + 2);
        return rest.substr(0, std::strlen(kBurstWord)) == kBurstWord;
    }

    // A player of the reconnect flooder as an observer meets it: by its
    // name, or in the long-name mode by the long name (its length stands
    // in the packet even where the bytes are cut) or by the server's
    // stand-in for it.
    void onAddPlayer(Client& receiver, const std::vector<uint8_t>& payload, int64_t at) {
        if (run.options.reconnectFlooder.empty() || receiver.role != Role::Player || !receiver.hadLevelAtPlay ||
            payload.size() < 4) {
            return;
        }
        const std::size_t bucket = observerBucket(receiver, at);
        if (bucket == std::string::npos) return;
        const std::size_t length = static_cast<std::size_t>((payload[2] << 8) | payload[3]);
        const std::string_view name(reinterpret_cast<const char*>(payload.data() + 4),
                                    std::min(length, payload.size() - 4));
        const bool longName = run.options.reconnectFlooder == "longname" &&
                              (length == kLongNameBytes || isStandInName(name) ||
                               (!name.empty() && static_cast<unsigned char>(name[0]) < 0x20));
        if (isFlooderName(name) || longName) ++receiver.view.flooderAdds[bucket];
    }

    // A joiner's chat line, which comes back to it as "<name>: <line>".
    static std::string chatLine(int seq) { return kEchoWord + std::to_string(seq); }

    void onEcho(Client& joiner, const std::vector<uint8_t>& payload, int64_t at) const {
        if (payload.size() < 3 || at > run.endNs) return;
        const std::string_view text(reinterpret_cast<const char*>(payload.data() + 3), payload.size() - 3);
        const std::string prefix = joiner.name + ": " + kEchoWord;
        if (text.substr(0, prefix.size()) != prefix) return;
        const std::string digits(text.substr(prefix.size()));
        char* end = nullptr;
        const long seq = std::strtol(digits.c_str(), &end, 10);
        if (digits.empty() || *end != '\0' || seq < 0 || seq >= static_cast<long>(joiner.chatSentNs.size())) return;
        joiner.echoDelaysUs.push_back(
            static_cast<uint32_t>(std::min<int64_t>((at - joiner.chatSentNs[static_cast<std::size_t>(seq)]) / 1000,
                                                    UINT32_MAX)));
    }

    // The index of the client that a relayed position's x names; -1 when
    // it names none.
    int senderOf(float x) const {
        const float senderValue = x - 0.5f;
        if (senderValue < 0 || senderValue >= static_cast<float>(run.clients.size()) ||
            senderValue != std::floor(senderValue)) {
            return -1;
        }
        return static_cast<int>(senderValue);
    }

    // A hostile position as a measuring player sees it.
    void onHostileRelay(Client& receiver, float x, int64_t at) {
        const int senderIndex = senderOf(x);
        if (senderIndex < 0) {
            ++tally.malformed;
            return;
        }
        const Role role = run.clients[static_cast<std::size_t>(senderIndex)]->role;
        if (receiver.role != Role::Player || !receiver.hadLevelAtPlay) return;
        if (role == Role::PositionBurst) receiver.view.lastBurstNs = std::max(receiver.view.lastBurstNs, at);
        const std::size_t bucket = observerBucket(receiver, at);
        if (bucket == std::string::npos) return;
        if (role == Role::PositionFlooder) ++receiver.view.floodRelays[bucket];
        if (role == Role::PositionBurst) ++receiver.view.burstRelays[bucket];
    }

    static bool levelDataFits(uint64_t length, const std::vector<uint8_t>& payload) {
        if (length < kLevelHeaderSize || payload.size() < kLevelHeaderSize) return false;
        const uint64_t compressed = (uint64_t{payload[7]} << 24) | (uint64_t{payload[8]} << 16) |
                                    (uint64_t{payload[9]} << 8) | payload[10];
        // The gzip stream starts with its magic bytes.
        return compressed + kLevelHeaderSize == length && compressed >= 2 && payload.size() >= 13 &&
               payload[11] == 0x1F && payload[12] == 0x8B;
    }

    void onRelay(Client& receiver, const std::vector<uint8_t>& payload, int64_t at) {
        if (payload.size() != kPositionSize || payload[2] != kPositionRelay) {
            ++tally.malformed;
            return;
        }
        const float x = getFloat(&payload[3]), y = getFloat(&payload[7]), z = getFloat(&payload[11]);
        const float yaw = getFloat(&payload[15]), pitch = getFloat(&payload[19]);
        if (y == kFloodHeight) return onHostileRelay(receiver, x, at);
        const int senderIndex = senderOf(x);
        const float seqValue = z - 0.5f;
        if (y != kMarkHeight || senderIndex < 0 || seqValue < 0 || seqValue >= static_cast<float>(run.maxSeq) ||
            seqValue != std::floor(seqValue)) {
            ++tally.malformed;
            return;
        }
        const int seq = static_cast<int>(seqValue);
        if (yaw != yawOf(seq) || pitch != pitchOf(senderIndex, seq)) {
            ++tally.malformed;
            return;
        }
        const Client& sender = *run.clients[static_cast<std::size_t>(senderIndex)];
        if (sender.serverId.load() != payload[1]) ++tally.wrongSender;
        const int64_t sentAt = sender.sendNs ? sender.sendNs[seq].load(std::memory_order_acquire) : 0;
        if (sentAt == 0) {
            ++tally.unmatched;
            return;
        }
        // The measured relays are those among measuring players; the limited
        // reader plays with them, but what the server makes of its
        // positions is none of their figures.
        if (sender.role != Role::Player) return;
        if (receiver.role == Role::Joiner) {
            // Counted from its level on: before it, the server owes it nothing.
            const int64_t level = receiver.levelNs.load();
            if (level == 0 || at < level || at > run.endNs) return;
            ++receiver.relaysAfterLevel;
            if (at >= receiver.lastRelayNs) {
                receiver.lastRelayNs = at;
                receiver.lastRelayDelayNs = at - sentAt;
            }
            return;
        }
        RelayTally* into = nullptr;
        if (receiver.role == Role::Player && receiver.hadLevelAtPlay) into = &tally;
        if (receiver.role == Role::LimitedReader) into = &limitedTally;
        if (into == nullptr) return;
        if (at > run.endNs) {
            ++into->afterEnd;
            return;
        }
        std::vector<bool>::reference slot = receiver.seen[static_cast<std::size_t>(senderIndex) * run.maxSeq + seq];
        if (slot) {
            ++into->duplicates;
            return;
        }
        slot = true;
        ++into->counted;
        if (into == &tally && at >= run.playStartNs) {
            ++tally.arrivals[static_cast<std::size_t>((at - run.playStartNs) / kArrivalBucketNs)];
        }
        into->delaysUs.push_back(static_cast<uint32_t>(std::min<int64_t>((at - sentAt) / 1000, UINT32_MAX)));
        if (receiver.role == Role::LimitedReader && at >= receiver.lastRelayNs) {
            receiver.lastRelayNs = at;
            receiver.lastRelayDelayNs = at - sentAt;
        }
    }

    // ---- timers ----

    void runTimers(int64_t now) {
        while (!timers.empty() && timers.top().atNs <= now) {
            Timer timer = timers.top();
            timers.pop();
            Client& client = *timer.client;
            // The reconnect flooder's connections are Gone between attempts.
            if (client.link == Link::Gone && timer.what != Due::Arrive) continue;
            if (timer.what == Due::Position) {
                sendPosition(client, timer.atNs);
            } else if (timer.what == Due::Trickle) {
                receive(client, kTrickleBytes);
                if (client.link != Link::Gone) timers.push({timer.atNs + kTricklePeriodNs, &client, Due::Trickle});
            } else if (timer.what == Due::LimitedRead) {
                // A link of that many bytes a second, with room for one
                // period's worth: what it does not take in its turn is lost.
                const double perPeriod = client.readRate * (kLimitedReadPeriodNs / 1e9);
                client.readAllowance = std::min(client.readAllowance + perPeriod, std::max(perPeriod, 1.0));
                if (client.readAllowance >= 1) {
                    client.readAllowance -=
                        static_cast<double>(receive(client, static_cast<std::size_t>(client.readAllowance)));
                }
                if (client.link != Link::Gone) {
                    timers.push({timer.atNs + kLimitedReadPeriodNs, &client, Due::LimitedRead});
                }
            } else if (timer.what == Due::Start) {
                start(client);
            } else if (timer.what == Due::Arrive) {
                arrive(client, now);
            } else if (timer.what == Due::Chat) {
                sayChatLine(client, timer.atNs);
            } else if (timer.what == Due::Change) {
                changeBlock(client, timer.atNs);
            } else if (timer.what == Due::Hoard) {
                hoard(client, timer.atNs);
            } else if (timer.what == Due::ChatBurst) {
                sendChatBurst(client);
            } else if (timer.what == Due::Patience) {
                if (timer.attempt == client.attempts) {
                    endAttempt(client, format("no end from the server within %.0f s: reset by the flooder",
                                              kAttemptPatienceNs / 1e9),
                               true);
                }
            } else if (timer.what == Due::RoundCheck) {
                // Only the round under way counts; the checks of rounds
                // answered since find a later start.
                if (client.roundStartNs != 0 && client.roundStartNs + kRoundPatienceNs <= now) {
                    ++client.unansweredRounds;
                    client.roundStartNs = 0;
                    startRound(client);
                }
            } else if (timer.what == Due::SlowRead) {
                receive(client, kSlowReadBytes);
                if (client.link != Link::Gone) timers.push({timer.atNs + kSlowReadPeriodNs, &client, Due::SlowRead});
            } else {
                watch(client, now);
                timers.push({timer.atNs + kWatchPeriodNs, &client, Due::Watch});
            }
            now = nowNs();
        }
    }

    void sendPosition(Client& client, int64_t dueNs) {
        const int64_t now = nowNs();
        if (now >= run.sendEndNs || client.sent >= run.maxSeq) return;
        const int seq = client.sent++;
        const std::vector<uint8_t> packet = positionPacket(static_cast<float>(client.index) + 0.5f, kMarkHeight,
                                                           static_cast<float>(seq) + 0.5f, yawOf(seq),
                                                           pitchOf(client.index, seq));
        tally.lateSendsUs.push_back(static_cast<uint32_t>((now - dueNs) / 1000));
        client.sendNs[seq].store(now, std::memory_order_release);
        sendPacket(client, packet);
        // A turn that came late is skipped rather than made up in a burst.
        int64_t next = dueNs + run.periodNs;
        if (next <= now) next += ((now - next) / run.periodNs + 1) * run.periodNs;
        timers.push({next, &client, Due::Position});
    }

    // All the lines in one write, as far as the socket takes them.
    void sendChatBurst(Client& client) {
        for (int line = 0; line < run.options.chatBurst; ++line) {
            std::string text = kBurstWord + std::to_string(line) + " ";
            text.resize(kBurstLineBytes, 'b');
            std::vector<uint8_t> chat = {kChat};
            putString(chat, text);
            queuePacket(client, chat);
        }
        client.burstWrittenNs = nowNs();
        flush(client);
    }

    // One chat line a second, numbered, from the joiner's level on.
    void sayChatLine(Client& client, int64_t dueNs) {
        const int64_t now = nowNs();
        if (now >= run.sendEndNs) return;
        std::vector<uint8_t> chat = {kChat};
        putString(chat, chatLine(static_cast<int>(client.chatSentNs.size())));
        client.chatSentNs.push_back(now);
        sendPacket(client, chat);
        timers.push({dueNs + kChatPeriodNs, &client, Due::Chat});
    }

    // Looks at a socket without reading it: the TCP state and the bytes that
    // wait unread.
    void watch(Client& client, int64_t now) {
        tcp_info info{};
        socklen_t length = sizeof info;
        if (::getsockopt(client.fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state != client.tcpState) {
            if (client.tcpState != 0) client.tcpChangedNs = now;
            client.tcpState = info.tcpi_state;
        }
        int unread = 0;
        if (::ioctl(client.fd, FIONREAD, &unread) == 0) client.unreadBytes = unread;
    }

    void markGone(Client& client, const std::string& how, int64_t at = 0) {
        if (client.link == Link::Gone) return;
        if (client.role == Role::ReconnectFlooder) return endAttempt(client, how, false);
        client.link = Link::Gone;
        client.goneHow = client.sendFailure.empty() ? how : how + " (after a " + client.sendFailure + ")";
        client.goneNs.store(at != 0 ? at : nowNs());
        if (client.fd >= 0) {
            // Closing removes it from the epoll set as well.
            ::close(client.fd);
            client.fd = -1;
        }
        client.registered = false;
        handshakeOver(client);
        settle(client);
    }

    Run& run;
    std::mt19937 random;
    int epoll = -1;
    int wake = -1;
    std::vector<Client*> mine;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers;
    int flooderNames = 0;  // the reconnect flooder's names given so far
    std::thread thread;
    uint8_t buffer[65536];
};

// ---- The run ----

struct Percentiles {
    double p50 = 0, p90 = 0, p99 = 0, max = 0;
};

Percentiles percentilesMs(std::vector<uint32_t>& valuesUs) {
    Percentiles result;
    if (valuesUs.empty()) return result;
    std::sort(valuesUs.begin(), valuesUs.end());
    auto at = [&](double q) {
        const std::size_t rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(valuesUs.size())));
        return valuesUs[std::max<std::size_t>(rank, 1) - 1] / 1000.0;
    };
    result.p50 = at(0.50);
    result.p90 = at(0.90);
    result.p99 = at(0.99);
    result.max = valuesUs.back() / 1000.0;
    return result;
}

const char* tcpStateName(int state) {
    switch (state) {
        case TCP_ESTABLISHED: return "established";
        case TCP_CLOSE_WAIT: return "closed by the server (FIN received)";
        case TCP_CLOSE: return "reset";
        case 0: return "unknown";
        default: return "closing";
    }
}

class Bench {
public:
    // network: what --netns set up, printed under the first line; empty
    // without it.
    Bench(const Options& options, std::string network) : network(std::move(network)) { run.options = options; }

    int execute() {
        const Options& options = run.options;
        std::printf("relay_load: %d clients (%s), %d client threads, %g Hz for %g s, seed %llu\n",
                    options.clients, mixText().c_str(), options.threads, options.rate, options.seconds,
                    static_cast<unsigned long long>(options.seed));
        if (!network.empty()) std::printf("%s\n", network.c_str());
        std::printf("load average at start: %s\n", loadAverage().c_str());

        pid_t pid = options.pid;
        if (!options.server.empty()) {
            std::string error;
            if (!server.start(options, options.timeout, error)) {
                std::printf("server did not start: %s\nserver output: %s\n", error.c_str(), server.logPath.c_str());
                return 1;
            }
            pid = server.pid;
            run.port = server.port;
            log.open(server.logPath);
            std::printf("server: %s, pid %d, port %d%s%s\n", options.server.c_str(), server.pid, server.port,
                        options.serverCpus.empty() ? "" : ", CPUs ", options.serverCpus.c_str());
            // The first save starts with the server; let it settle.
            sleepNs(1'000'000'000);
        } else {
            run.port = options.port;
            std::printf("server: already running on port %d%s\n", run.port,
                        pid ? format(", pid %d", pid).c_str() : " (no pid: no CPU or memory figures)");
        }
        const long baselineKib = pid ? statusKib(pid, "VmRSS:") : -1;

        makeClients();
        std::vector<std::unique_ptr<Worker>> workers = makeWorkers();
        if (workers.size() > static_cast<std::size_t>(options.threads)) {
            std::printf("client threads of their own for the hostile clients%s: %zu\n",
                        options.joiners.empty() ? "" : " and the joiners",
                        workers.size() - static_cast<std::size_t>(options.threads));
        }
        for (auto& worker : workers) worker->start();
        auto publish = [&](int phase) {
            run.phase.store(phase, std::memory_order_release);
            for (auto& worker : workers) worker->nudge();
        };

        // Connect and log in.
        const int64_t connectStart = nowNs();
        waitFor([&] { return run.settled.load() >= options.clients; }, connectStart);
        const int64_t connectEnd = nowNs();
        int loggedIn = 0, upgraded = 0, withoutLogin = 0;
        for (auto& client : run.clients) {
            loggedIn += client->loggedInNs.load() != 0;
            if (!logsIn(client->role)) {
                ++withoutLogin;
                upgraded += client->upgradedNs.load() != 0;
            }
        }
        std::printf("connect+login: %d/%d logged in%s after %.2f s%s\n", loggedIn, options.clients - withoutLogin,
                    withoutLogin ? format(", %d/%d upgraded without a login", upgraded, withoutLogin).c_str() : "",
                    (connectEnd - connectStart) / 1e9,
                    loggedIn + upgraded < options.clients ? " (gave up waiting)" : "");

        // Join: every client asks for the level at once.
        const double joinCpuStart = pid ? processCpuSeconds(pid) : -1;
        origin = nowNs();
        publish(kJoin);
        const bool joined = waitFor([&] { return joinDone(); }, origin);
        const int64_t joinWaitEnd = nowNs();
        const double joinCpuEnd = pid ? processCpuSeconds(pid) : -1;

        // Play.
        run.playStartNs = nowNs() + kPlayLeadNs;
        run.endNs = run.playStartNs + static_cast<int64_t>(options.seconds * 1e9);
        run.sendEndNs = run.endNs - kQuietTailNs;
        publish(kPlay);
        waitUntil(run.playStartNs);
        const double playCpuStart = pid ? processCpuSeconds(pid) : -1;
        const int64_t playCpuStartNs = nowNs();
        const long long logAtPlay = fileBytes(server.logPath);
        waitUntil(run.endNs);
        const double playCpuEnd = pid ? processCpuSeconds(pid) : -1;
        const int64_t playCpuEndNs = nowNs();
        const long long logAtEnd = fileBytes(server.logPath);
        const long peakKib = pid ? statusKib(pid, "VmHWM:") : -1;
        publish(kDone);
        for (auto& worker : workers) {
            worker->join();
            workerBusyNs.push_back(worker->tally.busyNs);
        }
        // Stopped before the report, so what the server logged while it was
        // stopping (a stalled send giving up, say) is in it too.
        const bool serverAlive = options.server.empty() || server.alive();
        const std::string stopped = serverAlive && !options.server.empty() ? server.stop() : "";
        log.poll();

        // Report.
        std::printf("timeline: t=0 is the first REQUEST_LEVEL; join waited until %s, play %s to %s (sending "
                    "until %s)\n",
                    at(joinWaitEnd).c_str(), at(run.playStartNs).c_str(), at(run.endNs).c_str(),
                    at(run.sendEndNs).c_str());
        reportJoin(joined, joinWaitEnd);
        RelayTally total;
        for (auto& worker : workers) {
            merge(total, worker->tally, !worker->dedicated);
            merge(limitedTotal, worker->limitedTally, false);
        }
        reportPlay(total);
        reportObservers();
        if (pid) {
            std::printf("server CPU: play %s of one core, join %s of one core\n",
                        cpuShare(playCpuStart, playCpuEnd, playCpuEndNs - playCpuStartNs).c_str(),
                        cpuShare(joinCpuStart, joinCpuEnd, joinWaitEnd - origin).c_str());
            if (baselineKib > 0 && peakKib > 0) {
                std::printf("server memory: RSS at start with the level and no client %.1f MiB, peak RSS (VmHWM) "
                            "at the end %.1f MiB, difference %.1f MiB\n",
                            baselineKib / 1024.0, peakKib / 1024.0, (peakKib - baselineKib) / 1024.0);
            } else {
                std::puts("server memory: not readable");
            }
        }
        if (logAtPlay >= 0 && logAtEnd >= 0) {
            std::printf("server log: grew by %lld bytes during the play (%.0f bytes/s), %lld bytes at its end\n",
                        logAtEnd - logAtPlay, (logAtEnd - logAtPlay) / ((playCpuEndNs - playCpuStartNs) / 1e9),
                        logAtEnd);
        }
        reportClients();
        std::printf("load average at end: %s\n", loadAverage().c_str());

        if (!options.server.empty()) {
            if (!serverAlive) {
                std::printf("server exited during the run (status %d); its output: %s\n", server.exitStatus,
                            server.logPath.c_str());
                return 1;
            }
            std::printf("server stop: %s\n", stopped.c_str());
            if (options.keep) {
                std::printf("server directory kept: %s\n", server.directory.c_str());
            } else {
                server.removeDirectory();
            }
        }
        return 0;
    }

private:
    std::string mixText() const {
        const Options& o = run.options;
        std::string text = format("%d measuring", o.clients - hostileCount(o));
        if (o.neverReader) text += " + never-reader";
        if (o.trickler) text += " + trickler";
        if (o.flooder) text += " + flooder";
        if (o.positionFlooder) text += " + position flooder";
        if (o.chatFlooder) text += " + chat flooder";
        if (o.spawnFlooder) text += " + spawn flooder";
        if (o.limitedReader > 0) text += format(" + limited reader (%.0f B/s)", o.limitedReader);
        if (o.slowReaders) text += format(" + %d slow readers", o.slowReaders);
        if (o.positionBurst) text += format(" + burst of %d positions", o.positionBurst);
        if (o.levelAlternators) text += format(" + %d level alternators", o.levelAlternators);
        if (o.unknownFlooder) text += " + unknown-id flooder";
        if (o.reloginFlooder) text += " + relogin flooder";
        if (o.preloginFlooder) text += " + prelogin flooder";
        if (o.pingFlooders) text += format(" + %d ping flooders", o.pingFlooders);
        if (o.levelHoarders) {
            text += format(" + %d level hoarders (%.0f B/s each, from %d addresses)", o.levelHoarders, o.hoarderRead,
                           (o.levelHoarders + kClientsPerAddress - 1) / kClientsPerAddress);
        }
        if (o.chatBurst) text += format(" + a chat burst of %d lines from each measuring player", o.chatBurst);
        if (o.blockChanger > 0) text += format(" + block changer (%g changes a second)", o.blockChanger);
        if (!o.joiners.empty()) {
            text += format("; besides, %zu joiner%s arriving in the play (", o.joiners.size(),
                           o.joiners.size() == 1 ? "" : "s");
            for (std::size_t k = 0; k < o.joiners.size(); ++k) {
                const Arrival& joiner = o.joiners[k];
                text += format("%s%s at %.1f s", k ? ", " : "",
                               joiner.rate > 0 ? format("%.0f B/s", joiner.rate).c_str() : "unlimited", joiner.start);
            }
            text += ")";
        }
        if (!o.reconnectFlooder.empty()) {
            text += format("; besides, a reconnect flooder (%s, %d connections from one address)",
                           o.reconnectFlooder.c_str(), kClientsPerAddress);
        }
        return text;
    }

    // The misbehaving clients come first, so they hold the lowest slots: the
    // server handles ready connections in slot order, and a stall there is
    // in everybody's way.
    void makeClients() {
        const Options& o = run.options;
        std::vector<Role> roles;
        auto add = [&](bool wanted, Role role, int count) {
            if (wanted) roles.insert(roles.end(), static_cast<std::size_t>(count), role);
        };
        add(o.neverReader, Role::NeverReader, 1);
        add(o.trickler, Role::Trickler, 1);
        add(o.flooder, Role::Flooder, 1);
        add(o.positionFlooder, Role::PositionFlooder, 1);
        add(o.chatFlooder, Role::ChatFlooder, 1);
        add(o.spawnFlooder, Role::SpawnFlooder, 1);
        add(o.unknownFlooder, Role::UnknownFlooder, 1);
        add(o.reloginFlooder, Role::ReloginFlooder, 1);
        add(o.preloginFlooder, Role::PreloginFlooder, 1);
        add(o.positionBurst > 0, Role::PositionBurst, 1);
        add(o.blockChanger > 0, Role::BlockChanger, 1);
        add(true, Role::PingFlooder, o.pingFlooders);
        add(true, Role::LevelHoarder, o.levelHoarders);
        add(true, Role::Alternator, o.levelAlternators);
        add(o.limitedReader > 0, Role::LimitedReader, 1);
        add(true, Role::SlowReader, o.slowReaders);
        while (static_cast<int>(roles.size()) < o.clients) roles.push_back(Role::Player);
        // The clients that arrive during the play come last: the ones before
        // them connect in turn before the join, each when the one before it
        // is in.
        add(true, Role::Joiner, static_cast<int>(o.joiners.size()));
        add(!o.reconnectFlooder.empty(), Role::ReconnectFlooder, kClientsPerAddress);

        run.periodNs = static_cast<int64_t>(1e9 / o.rate);
        run.maxSeq = static_cast<int>(std::ceil(o.rate * o.seconds)) + 1;
        std::mt19937_64 random(o.seed);
        std::uniform_int_distribution<int64_t> phase(0, run.periodNs - 1);
        std::vector<int> ofRole(kRoleCount, 0);
        int pooled = 0, ownAddresses = 0;
        for (int i = 0; i < static_cast<int>(roles.size()); ++i) {
            auto client = std::make_unique<Client>();
            client->index = i;
            client->role = roles[static_cast<std::size_t>(i)];
            client->ordinal = ofRole[static_cast<std::size_t>(client->role)]++;
            if (!ownsAddress(client->role)) {
                client->source = htonl((127u << 24) | static_cast<uint32_t>(2 + pooled++ / kClientsPerAddress));
            } else {
                // The clients of one role come one after the other.
                const int perAddress = client->role == Role::Joiner ? 1 : kClientsPerAddress;
                if (client->ordinal % perAddress == 0) ++ownAddresses;
                client->source = htonl(kOwnAddressBase + static_cast<uint32_t>(ownAddresses));
            }
            // Names of 1 to 16 letters and digits, which the server keeps.
            switch (client->role) {
                case Role::NeverReader: client->name = "neverReader"; break;
                case Role::Trickler: client->name = "trickler"; break;
                case Role::Flooder: client->name = "flooder"; break;
                case Role::PositionFlooder: client->name = "positionFlooder"; break;
                case Role::ChatFlooder: client->name = "chatFlooder"; break;
                case Role::SpawnFlooder: client->name = "spawnFlooder"; break;
                case Role::LimitedReader: client->name = "limitedReader"; break;
                case Role::SlowReader: client->name = format("slowReader%03d", client->ordinal); break;
                case Role::PositionBurst: client->name = "positionBurst"; break;
                case Role::Alternator: client->name = format("alternator%03d", client->ordinal); break;
                case Role::UnknownFlooder: client->name = "unknownFlooder"; break;
                case Role::ReloginFlooder: client->name = "reloginFlooder"; break;
                case Role::PreloginFlooder: client->name = "preloginFlooder"; break;
                case Role::BlockChanger: client->name = "blockChanger"; break;
                case Role::PingFlooder: client->name = format("pingFlooder%02d", client->ordinal); break;
                case Role::LevelHoarder: client->name = format("hoarder%03d", client->ordinal); break;
                case Role::Joiner: client->name = format("joiner%02d", client->ordinal); break;
                case Role::ReconnectFlooder: client->name = kFlooderNamePrefix; break;  // renamed at each attempt
                case Role::Player: client->name = format("bench%03d", i); break;
            }
            if (client->role == Role::LimitedReader) client->readRate = o.limitedReader;
            if (client->role == Role::LevelHoarder) client->readRate = o.hoarderRead;
            if (client->role == Role::Joiner) {
                const Arrival& arrival = o.joiners[static_cast<std::size_t>(client->ordinal)];
                client->readRate = arrival.rate;
                client->arriveAfterNs = static_cast<int64_t>(arrival.start * 1e9);
            }
            // A real slow link keeps few bytes in flight, while over loopback
            // the kernel would buffer megabytes for the client that the
            // server cannot see: the receive buffer of a joiner or hoarder
            // on a narrow link holds a quarter second of its rate. The
            // limited reader keeps the system's, so that its figures stay
            // comparable with the ones the README records.
            if ((client->role == Role::Joiner || client->role == Role::LevelHoarder) && client->readRate > 0) {
                client->receiveBuffer =
                    std::max(kMinReceiveBuffer, static_cast<int>(client->readRate * kReceiveBufferSeconds));
            }
            if (client->role == Role::ChatFlooder) run.chatFloodPrefix = client->name + ": ";
            if (client->role == Role::SpawnFlooder) run.spawnJoinLine = "&e" + client->name + " joined the game";
            if (client->role == Role::Player || client->role == Role::LimitedReader) {
                client->phaseNs = phase(random);
                client->sendNs = std::make_unique<std::atomic<int64_t>[]>(static_cast<std::size_t>(run.maxSeq));
            }
            run.clients.push_back(std::move(client));
        }
    }

    // The client threads: the ordinary ones share the players round the
    // clock; every flooder and the position burst get one of their own; the
    // level alternators one together, and so do the joiners, the level
    // hoarders, the block changer and the reconnect flooder's connections,
    // each role its own. Fills run.workerOf and run.wakeFds.
    std::vector<std::unique_ptr<Worker>> makeWorkers() {
        const Options& o = run.options;
        std::vector<std::unique_ptr<Worker>> workers;
        for (int i = 0; i < o.threads; ++i) workers.push_back(std::make_unique<Worker>(run, i, false));
        // The roles whose clients share one thread of their own: its number.
        std::vector<int> shared(kRoleCount, -1);
        int ordinary = 0;
        for (auto& client : run.clients) {
            int number;
            const bool together = client->role == Role::Alternator || client->role == Role::Joiner ||
                                  client->role == Role::BlockChanger || client->role == Role::ReconnectFlooder ||
                                  client->role == Role::LevelHoarder;
            int& sharedNumber = shared[static_cast<std::size_t>(client->role)];
            if (floods(client->role) || client->role == Role::PositionBurst || (together && sharedNumber < 0)) {
                number = static_cast<int>(workers.size());
                workers.push_back(std::make_unique<Worker>(run, number, true));
                if (together) sharedNumber = number;
            } else if (together) {
                number = sharedNumber;
            } else {
                number = ordinary++ % o.threads;
            }
            run.workerOf.push_back(number);
            workers[static_cast<std::size_t>(number)]->adopt(client.get());
        }
        for (auto& worker : workers) run.wakeFds.push_back(worker->wakeFd());
        return workers;
    }

    // Every logged-in client that should get the level and spawn has done
    // so or is gone.
    bool joinDone() const {
        for (const auto& client : run.clients) {
            if (!joins(client->role)) continue;
            if (client->loggedInNs.load() == 0 || client->goneNs.load() != 0) continue;
            if (client->spawnNs.load() == 0) return false;
        }
        return true;
    }

    // Polls the condition (and the server's log) until it holds or the
    // phase's time-out runs out; false on the time-out.
    template <class Condition>
    bool waitFor(Condition done, int64_t since) {
        const int64_t deadline = since + static_cast<int64_t>(run.options.timeout * 1e9);
        while (!done()) {
            if (nowNs() >= deadline) return false;
            if (!run.options.server.empty() && !server.alive()) return false;
            log.poll();
            sleepNs(10'000'000);
        }
        return true;
    }

    void waitUntil(int64_t when) {
        while (nowNs() < when) {
            log.poll();
            sleepNs(std::min<int64_t>(when - nowNs(), 20'000'000));
        }
    }

    std::string at(int64_t ns) const {
        if (ns == 0) return "never";
        return format("t=%.3f s", (ns - origin) / 1e9);
    }

    // Which phase a moment falls in.
    std::string phaseAt(int64_t ns) const {
        if (ns < origin) return "before the join";
        if (ns < run.playStartNs) return "join";
        if (ns <= run.endNs) return "play";
        return "after the play";
    }

    static std::string cpuShare(double from, double to, int64_t wallNs) {
        if (from < 0 || to < 0 || wallNs <= 0) return "unknown";
        return format("%.1f %%", 100.0 * (to - from) / (wallNs / 1e9));
    }

    void reportJoin(bool joined, int64_t waitEnd) const {
        int players = 0, withLevel = 0, spawned = 0;
        int64_t first = 0, last = 0;
        for (const auto& client : run.clients) {
            if (client->role != Role::Player || client->levelRequestNs == 0) continue;
            ++players;
            if (first == 0 || client->levelRequestNs < first) first = client->levelRequestNs;
            const int64_t level = client->levelNs.load();
            if (level != 0 && level <= waitEnd) {
                ++withLevel;
                last = std::max(last, level);
            }
            spawned += client->spawnNs.load() != 0 && client->spawnNs.load() <= waitEnd;
        }
        if (players == 0) {
            std::puts("join: no measuring player asked for the level");
            return;
        }
        std::printf("join: %d/%d measuring players got LEVEL_DATA, %d spawned; ", withLevel, players, spawned);
        if (withLevel == players && joined) {
            std::printf("join time %.3f s (first REQUEST_LEVEL to last LEVEL_DATA in full)\n", (last - first) / 1e9);
        } else if (withLevel > 0) {
            std::printf("gave up after %.1f s, the last LEVEL_DATA came %.3f s after the first REQUEST_LEVEL\n",
                        (waitEnd - origin) / 1e9, (last - first) / 1e9);
        } else {
            std::printf("gave up after %.1f s\n", (waitEnd - origin) / 1e9);
        }
        if (log.watching()) {
            std::printf("server log: %d LEVEL_DATA sent during the join, %d during the play\n",
                        log.levelSendsBetween(origin, run.playStartNs),
                        log.levelSendsBetween(run.playStartNs, run.endNs + 1));
        }
    }

    // busy: whether the thread's busy time counts (the dedicated threads'
    // is all of the play by design).
    static void merge(RelayTally& into, RelayTally& from, bool busy) {
        into.delaysUs.insert(into.delaysUs.end(), from.delaysUs.begin(), from.delaysUs.end());
        into.lateSendsUs.insert(into.lateSendsUs.end(), from.lateSendsUs.begin(), from.lateSendsUs.end());
        into.counted += from.counted;
        into.duplicates += from.duplicates;
        into.malformed += from.malformed;
        into.unmatched += from.unmatched;
        into.wrongSender += from.wrongSender;
        into.afterEnd += from.afterEnd;
        if (busy) into.busyNs = std::max(into.busyNs, from.busyNs);
        into.arrivals.resize(std::max(into.arrivals.size(), from.arrivals.size()), 0);
        for (std::size_t i = 0; i < from.arrivals.size(); ++i) into.arrivals[i] += from.arrivals[i];
    }

    void reportPlay(RelayTally& total) const {
        if (run.options.clients == hostileCount(run.options)) {
            std::puts("play: no measuring players, so no relay to measure");
            return;
        }
        // Each position of a measuring player should reach every other
        // measuring player that had the level when the play began.
        int receivers = 0, senders = 0;
        uint64_t sent = 0, expected = 0;
        for (const auto& client : run.clients) receivers += client->role == Role::Player && client->hadLevelAtPlay;
        for (const auto& client : run.clients) {
            if (client->role != Role::Player || client->sent == 0) continue;
            ++senders;
            sent += static_cast<uint64_t>(client->sent);
            expected += static_cast<uint64_t>(client->sent) * static_cast<uint64_t>(receivers - client->hadLevelAtPlay);
        }
        std::printf("play: %d measuring players sent %llu POSITION; %d of them had the level and count as "
                    "receivers\n",
                    senders, static_cast<unsigned long long>(sent), receivers);
        const Percentiles delay = percentilesMs(total.delaysUs);
        if (total.counted > 0) {
            std::printf("relay delay: p50 %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms (%llu relays)\n", delay.p50,
                        delay.p90, delay.p99, delay.max, static_cast<unsigned long long>(total.counted));
        } else {
            std::puts("relay delay: no relay received");
        }
        std::printf("delivered: %.2f %% of %llu expected relays (%llu received in time, %llu after the end; "
                    "duplicates %llu, unmatched %llu, malformed %llu, wrong sender id %llu)\n",
                    expected ? 100.0 * static_cast<double>(total.counted) / static_cast<double>(expected) : 0.0,
                    static_cast<unsigned long long>(expected), static_cast<unsigned long long>(total.counted),
                    static_cast<unsigned long long>(total.afterEnd), static_cast<unsigned long long>(total.duplicates),
                    static_cast<unsigned long long>(total.unmatched), static_cast<unsigned long long>(total.malformed),
                    static_cast<unsigned long long>(total.wrongSender));
        reportPause(total.arrivals);
        const Percentiles late = percentilesMs(total.lateSendsUs);
        std::printf("client side: sends behind their timetable p99 %.3f ms, max %.3f ms; busiest client thread "
                    "busy %.1f %% of the play\n",
                    late.p99, late.max, 100.0 * total.busyNs / static_cast<double>(run.endNs - run.playStartNs));
    }

    // The longest stretch without any relay arriving while positions were
    // being sent: how long the server stood still.
    void reportPause(const std::vector<uint32_t>& arrivals) const {
        const std::size_t sending = static_cast<std::size_t>((run.sendEndNs - run.playStartNs) / kArrivalBucketNs);
        std::size_t bestStart = 0, bestLength = 0, runStart = 0;
        for (std::size_t i = 0; i <= sending; ++i) {
            const bool empty = i < sending && (i >= arrivals.size() || arrivals[i] == 0);
            if (empty) continue;
            if (i - runStart > bestLength) {
                bestLength = i - runStart;
                bestStart = runStart;
            }
            runStart = i + 1;
        }
        const int64_t from = run.playStartNs + static_cast<int64_t>(bestStart) * kArrivalBucketNs;
        std::printf("longest pause in relay arrivals while positions were sent: %.2f s (%s to %s)\n",
                    static_cast<double>(bestLength) * kArrivalBucketNs / 1e9, at(from).c_str(),
                    at(from + static_cast<int64_t>(bestLength) * kArrivalBucketNs).c_str());
    }

    // The largest sum of `width` neighbouring buckets (all of them when
    // there are fewer).
    template <class T>
    static uint64_t worstWindow(const std::vector<T>& buckets, std::size_t width) {
        uint64_t sum = 0, worst = 0;
        for (std::size_t i = 0; i < buckets.size(); ++i) {
            sum += buckets[i];
            if (i >= width) sum -= buckets[i - width];
            worst = std::max(worst, sum);
        }
        return worst;
    }

    template <class T>
    static uint64_t total(const std::vector<T>& buckets) {
        return std::accumulate(buckets.begin(), buckets.end(), uint64_t{0});
    }

    // The hostile clients as the measuring players saw them: for each
    // figure the busiest player's worst window, and the mean over the
    // players and the play.
    void reportObservers() const {
        const Options& o = run.options;
        if (!o.positionFlooder && !o.chatFlooder && !o.spawnFlooder && o.positionBurst == 0 && o.blockChanger <= 0 &&
            o.reconnectFlooder.empty() && o.chatBurst == 0) {
            return;
        }
        std::vector<const Client*> observers;
        for (const auto& client : run.clients) {
            if (client->role == Role::Player && client->hadLevelAtPlay) observers.push_back(client.get());
        }
        if (observers.empty()) {
            std::puts("observers: no measuring player had the level when the play began");
            return;
        }
        const double players = static_cast<double>(observers.size());
        const double play = (run.endNs - run.playStartNs) / 1e9;
        const std::size_t second = static_cast<std::size_t>(kRelayWindowNs / kObserverBucketNs);
        const std::size_t fiveSeconds = static_cast<std::size_t>(kLineWindowNs / kObserverBucketNs);
        uint64_t floodSum = 0, floodWorst = 0, burstSum = 0, burstWorst = 0, chatSum = 0, chatWorst = 0;
        uint64_t joinSum = 0, joinWorst = 0;
        int64_t lastBurst = 0;
        for (const Client* observer : observers) {
            const ObserverView& view = observer->view;
            floodSum += total(view.floodRelays);
            floodWorst = std::max(floodWorst, worstWindow(view.floodRelays, second));
            burstSum += total(view.burstRelays);
            burstWorst = std::max(burstWorst, worstWindow(view.burstRelays, second));
            chatSum += total(view.chatBytes);
            chatWorst = std::max(chatWorst, worstWindow(view.chatBytes, fiveSeconds));
            joinSum += total(view.joinLines);
            joinWorst = std::max(joinWorst, worstWindow(view.joinLines, fiveSeconds));
            lastBurst = std::max(lastBurst, view.lastBurstNs);
        }
        std::printf("observers: %zu measuring players with the level count what reached them of the hostile "
                    "clients during the play\n",
                    observers.size());
        if (o.positionFlooder) {
            std::printf("  position flooder: %.0f PLAYER_POSITION of it a second per player on average over the "
                        "play, %llu in the worst 1-s window of the busiest player\n",
                        static_cast<double>(floodSum) / players / play, static_cast<unsigned long long>(floodWorst));
        }
        if (o.chatFlooder) {
            const double line = static_cast<double>(3 + run.chatFloodPrefix.size() + kChatFloodBytes);
            std::printf("  chat flooder: %.2f MiB of its CHAT_MESSAGE (%.0f lines) in the worst 5-s window of the "
                        "busiest player; %.2f MiB a second per player on average over the play\n",
                        static_cast<double>(chatWorst) / 1048576.0, static_cast<double>(chatWorst) / line,
                        static_cast<double>(chatSum) / players / play / 1048576.0);
        }
        if (o.spawnFlooder) {
            std::printf("  spawn flooder: %llu join lines naming it in the worst 5-s window of the busiest player; "
                        "%.0f a second per player on average over the play\n",
                        static_cast<unsigned long long>(joinWorst), static_cast<double>(joinSum) / players / play);
        }
        if (o.positionBurst) {
            std::printf("  position burst: %.0f of its %d positions (%.1f %%) reached a player on average within "
                        "the play, %llu in the worst 1-s window of the busiest player; the last relay of it "
                        "arrived at %s\n",
                        static_cast<double>(burstSum) / players, o.positionBurst,
                        100.0 * static_cast<double>(burstSum) / players / o.positionBurst,
                        static_cast<unsigned long long>(burstWorst), at(lastBurst).c_str());
        }
        if (o.blockChanger > 0) {
            const Client* changer = firstOf(Role::BlockChanger);
            std::printf("  block changer: it sent %d BLOCK_CHANGE in the play; BLOCK_UPDATE of its cells that reached "
                        "a player: %s\n",
                        changer->changes,
                        spread(observers, [](const ObserverView& view) { return view.blockUpdates; }).c_str());
        }
        if (o.chatBurst > 0) {
            int senders = 0;
            int64_t sentAt = 0;
            for (const auto& client : run.clients) {
                if (client->role != Role::Player || client->burstWrittenNs == 0) continue;
                ++senders;
                sentAt = std::max(sentAt, client->burstWrittenNs);
            }
            std::printf("  chat burst: %d measuring players sent %d lines each, the last at %s; of their %llu lines, "
                        "a player received %s within the play\n",
                        senders, o.chatBurst, at(sentAt).c_str(),
                        static_cast<unsigned long long>(senders) * static_cast<unsigned long long>(o.chatBurst),
                        spread(observers, [](const ObserverView& view) { return view.burstLines; }).c_str());
        }
        if (!o.reconnectFlooder.empty()) {
            std::printf("  reconnect flooder: chat lines from its names %s; ADD_PLAYER naming its players %s; join "
                        "lines naming them or no one %s\n",
                        rateText(observers, [](const ObserverView& view) -> auto& { return view.flooderChat; }).c_str(),
                        rateText(observers, [](const ObserverView& view) -> auto& { return view.flooderAdds; }).c_str(),
                        rateText(observers, [](const ObserverView& view) -> auto& { return view.flooderJoins; }).c_str());
        }
    }

    // A figure counted per bucket by each observer: per player and second
    // over the play, and the busiest player's worst 1-s window.
    template <class Figure>
    std::string rateText(const std::vector<const Client*>& observers, Figure figure) const {
        const std::size_t second = static_cast<std::size_t>(kRelayWindowNs / kObserverBucketNs);
        uint64_t sum = 0, worst = 0;
        for (const Client* observer : observers) {
            const auto& buckets = figure(observer->view);
            sum += total(buckets);
            worst = std::max(worst, worstWindow(buckets, second));
        }
        return format("%.1f a second per player on average over the play, %llu in the worst 1-s window of the "
                      "busiest player",
                      static_cast<double>(sum) / static_cast<double>(observers.size()) /
                          ((run.endNs - run.playStartNs) / 1e9),
                      static_cast<unsigned long long>(worst));
    }

    const Client* firstOf(Role role) const {
        for (const auto& client : run.clients) {
            if (client->role == role) return client.get();
        }
        return nullptr;
    }

    // A figure counted by each observer: the mean over them, the fewest
    // and the most.
    template <class Figure>
    static std::string spread(const std::vector<const Client*>& observers, Figure figure) {
        uint64_t sum = 0, fewest = UINT64_MAX, most = 0;
        for (const Client* observer : observers) {
            const uint64_t value = figure(observer->view);
            sum += value;
            fewest = std::min(fewest, value);
            most = std::max(most, value);
        }
        return format("%.1f on average (fewest %llu, most %llu)",
                      static_cast<double>(sum) / static_cast<double>(observers.size()),
                      static_cast<unsigned long long>(fewest), static_cast<unsigned long long>(most));
    }

    // Every measuring player that was ended, counted by what it saw.
    void reportEndedPlayers() const {
        Tally endings;
        int64_t first = 0, last = 0;
        for (const auto& client : run.clients) {
            const int64_t gone = client->goneNs.load();
            if (client->role != Role::Player || gone == 0) continue;
            addTo(endings, client->goneHow);
            first = first == 0 ? gone : std::min(first, gone);
            last = std::max(last, gone);
        }
        if (endings.empty()) {
            std::puts("measuring players ended, by what they saw: none");
            return;
        }
        std::printf("measuring players ended, by what they saw: %s; the first at %s, the last at %s\n",
                    tallyText(endings).c_str(), at(first).c_str(), at(last).c_str());
    }

    void reportClients() const {
        int lost = 0;
        std::string first;
        for (const auto& client : run.clients) {
            if (client->role != Role::Player || client->goneNs.load() == 0) continue;
            if (lost++ == 0) {
                first = format("%s at %s (%s): %s", client->name.c_str(), at(client->goneNs.load()).c_str(),
                               phaseAt(client->goneNs.load()).c_str(), client->goneHow.c_str());
            }
        }
        std::printf("measuring players disconnected: %d%s%s\n", lost, lost ? ", first " : "", first.c_str());
        if (hasRolesOfThePlay(run.options)) reportEndedPlayers();
        for (const auto& client : run.clients) {
            if (client->role != Role::Player && client->role != Role::SlowReader && client->role != Role::LevelHoarder &&
                !arrivesLate(client->role)) {
                reportMisbehaving(*client);
            }
        }
        if (run.options.levelHoarders) reportHoarders();
        if (run.options.slowReaders) reportSlowReaders();
        if (!run.options.joiners.empty()) reportJoiners();
        if (!run.options.reconnectFlooder.empty()) reportReconnectFlooder();
    }

    // The level hoarders together: what they got, and when and how the
    // server ended them, by what each saw (in the play or, reading what
    // waited, after it) and by the server's log.
    void reportHoarders() const {
        int rounds = 0, levels = 0, most = 0, stayedCount = 0, withLevel = 0;
        int64_t firstLevel = 0;
        std::vector<int64_t> departed, seen;
        Tally endings;
        const Client* any = nullptr;
        for (const auto& client : run.clients) {
            if (client->role != Role::LevelHoarder) continue;
            if (client->goneNs.load() != 0) seen.push_back(client->goneNs.load());
            if (any == nullptr) any = client.get();
            rounds += client->levelRequests;
            levels += client->levelsReceived;
            most = std::max(most, client->levelsReceived);
            withLevel += client->levelNs.load() != 0;
            if (client->levelNs.load() != 0 && (firstLevel == 0 || client->levelNs.load() < firstLevel)) {
                firstLevel = client->levelNs.load();
            }
            stayedCount += stayed(*client);
            const int64_t left = log.watching() ? log.departureOf(client->name) : 0;
            if (left != 0 && left <= run.endNs) departed.push_back(left);
            const std::string ending = client->goneNs.load() != 0 ? client->goneHow : client->drainedHow;
            addTo(endings, ending.empty() ? "still open after the end" : ending);
        }
        std::sort(departed.begin(), departed.end());
        const Options& o = run.options;
        std::string text = format("level hoarders: %d from %s on, three to an address, each reading %.0f B/s with "
                                  "SO_RCVBUF %d; %d REQUEST_LEVEL sent in all; %d LEVEL_DATA received in full",
                                  o.levelHoarders, addressText(any->source).c_str(), o.hoarderRead,
                                  any->receiveBuffer, rounds, levels);
        if (levels > 0) {
            text += format(" (by %d of them, at most %d by one, the first at %s)", withLevel, most,
                           at(firstLevel).c_str());
        }
        text += format("; %d stayed to the end", stayedCount);
        if (!departed.empty()) {
            text += format("; the server logged %zu departures in the play, between %s and %s, half of them by %s",
                           departed.size(), at(departed.front()).c_str(), at(departed.back()).c_str(),
                           at(departed[(departed.size() - 1) / 2]).c_str());
        }
        std::sort(seen.begin(), seen.end());
        text += format("; how their connections ended: %s", tallyText(endings).c_str());
        if (!seen.empty()) {
            text += format(" (%zu saw it in the run, between %s and %s)", seen.size(), at(seen.front()).c_str(),
                           at(seen.back()).c_str());
        }
        text += format("; their client thread was busy %s of the play", busyText(*any).c_str());
        std::printf("%s\n", text.c_str());
    }

    // The reconnect flooder's three connections together.
    void reportReconnectFlooder() const {
        int attempts = 0, upgrades = 0, accepted = 0, refused = 0;
        int64_t start = 0, end = 0;
        Tally endings;
        const Client* any = nullptr;
        for (const auto& client : run.clients) {
            if (client->role != Role::ReconnectFlooder) continue;
            if (any == nullptr) any = client.get();
            attempts += client->attempts;
            upgrades += client->upgrades;
            accepted += client->accepted;
            refused += client->refused;
            if (start == 0 || (client->floodStartNs != 0 && client->floodStartNs < start)) start = client->floodStartNs;
            end = std::max(end, client->floodEndNs != 0 ? client->floodEndNs : run.sendEndNs);
            for (const auto& [how, times] : client->endings) addTo(endings, how, times);
        }
        if (start == 0) {
            std::puts("reconnect flooder: never began");
            return;
        }
        const double seconds = std::max<int64_t>(end - start, 1) / 1e9;
        std::printf("reconnect flooder (%s, %d connections from %s, named %s1, %s2, ...): from %s to %s, %d "
                    "connection attempts (%.1f a second), %d upgraded, %d logins accepted (%.1f a second), %d "
                    "refused with a close frame (%.1f a second); its client thread was busy %s of the play\n",
                    run.options.reconnectFlooder.c_str(), kClientsPerAddress, addressText(any->source).c_str(),
                    kFlooderNamePrefix, kFlooderNamePrefix, at(start).c_str(), at(end).c_str(), attempts,
                    attempts / seconds, upgrades, accepted, accepted / seconds, refused, refused / seconds,
                    busyText(*any).c_str());
        std::printf("  how its connections ended: %s\n", tallyText(endings).c_str());
    }

    static std::string addressText(in_addr_t source) {
        in_addr address{};
        address.s_addr = source;
        return inet_ntoa(address);
    }

    // The share of the play a client's thread spent outside its wait.
    std::string busyText(const Client& client) const {
        const int64_t busy = workerBusyNs[static_cast<std::size_t>(run.workerOf[static_cast<std::size_t>(client.index)])];
        return format("%.1f %%", 100.0 * static_cast<double>(busy) / static_cast<double>(run.endNs - run.playStartNs));
    }

    // Whether the server kept the client to the end of the play, as the
    // client and the server's log tell.
    bool stayed(const Client& client) const {
        const int64_t gone = client.goneNs.load();
        const int64_t left = log.watching() ? log.departureOf(client.name) : 0;
        return client.link != Link::Idle && (gone == 0 || gone > run.endNs) && (left == 0 || left > run.endNs);
    }

    std::string departureText(const Client& client) const {
        if (!log.watching()) return "";
        const int64_t left = log.departureOf(client.name);
        return left ? format("; the server logged its departure at %s (%s)", at(left).c_str(), phaseAt(left).c_str())
                    : "; the server logged no departure";
    }

    void reportJoiners() const {
        const Client* any = nullptr;
        for (const auto& client : run.clients) {
            if (client->role != Role::Joiner) continue;
            if (any == nullptr) any = client.get();
            const Client& joiner = *client;
            std::string text = format("joiner %s (%s, from %s", joiner.name.c_str(),
                                      joiner.readRate > 0 ? format("reads %.0f B/s", joiner.readRate).c_str()
                                                          : "reads all",
                                      addressText(joiner.source).c_str());
            if (joiner.receiveBuffer > 0) text += format(", SO_RCVBUF %d", joiner.receiveBuffer);
            text += "): ";
            if (joiner.arrivedNs == 0) {
                std::printf("%snever arrived: the play ended first\n", text.c_str());
                continue;
            }
            text += format("connected at %s (%.1f s into the play)", at(joiner.arrivedNs).c_str(),
                           (joiner.arrivedNs - run.playStartNs) / 1e9);
            if (joiner.loggedInNs.load() == 0) {
                std::printf("%s, never logged in%s\n", text.c_str(), fate(joiner).c_str());
                continue;
            }
            text += format(", logged in at %s (slot %d); asked for the level at %s, ", at(joiner.loggedInNs.load()).c_str(),
                           joiner.serverId.load(), at(joiner.levelRequestNs).c_str());
            const int64_t level = joiner.levelNs.load();
            if (level == 0) {
                text += "never had it in full";
            } else {
                std::vector<uint32_t> echoes = joiner.echoDelaysUs;
                const Percentiles echo = percentilesMs(echoes);
                text += format("had it in full at %s, %.3f s later; after it: %zu chat lines said, %zu echoed within "
                               "the play",
                               at(level).c_str(), (level - joiner.levelRequestNs) / 1e9, joiner.chatSentNs.size(),
                               joiner.echoDelaysUs.size());
                if (!echoes.empty()) text += format(", echo delay p50 %.1f ms, max %.1f ms", echo.p50, echo.max);
                // Over the time it had the level and its connection.
                int64_t until = run.endNs;
                if (joiner.goneNs.load() != 0) until = std::min(until, joiner.goneNs.load());
                text += format("; %llu positions (%.1f a second)",
                               static_cast<unsigned long long>(joiner.relaysAfterLevel),
                               until > level ? static_cast<double>(joiner.relaysAfterLevel) / ((until - level) / 1e9)
                                             : 0.0);
                if (joiner.lastRelayNs != 0) {
                    text += format(", the last at %s, %.3f s behind", at(joiner.lastRelayNs).c_str(),
                                   joiner.lastRelayDelayNs / 1e9);
                }
            }
            text += format("; read %.1f MiB; %s", joiner.bytesIn / 1048576.0,
                           stayed(joiner) ? "stayed to the end" : "did not stay");
            std::printf("%s%s%s\n", text.c_str(), fate(joiner).c_str(), departureText(joiner).c_str());
        }
        if (any) std::printf("joiners: their client thread was busy %s of the play\n", busyText(*any).c_str());
    }

    // The flood's packets that the socket took, counted from its bytes (so
    // the last, partly written frame does not count).
    static uint64_t floodFrames(const Client& client) {
        if (client.floodBatch.empty()) return 0;
        return (client.bytesOut - client.floodBytesAtStart) * static_cast<uint64_t>(client.floodFramesPerBatch) /
               client.floodBatch.size();
    }

    // How long the flood went on: to the end of the sending, or of the
    // connection when that came first.
    double floodSeconds(const Client& client) const {
        int64_t end = client.floodEndNs != 0 ? client.floodEndNs : run.sendEndNs;
        if (client.goneNs.load() != 0) end = std::min(end, client.goneNs.load());
        return std::max<int64_t>(end - client.floodStartNs, 1) / 1e9;
    }

    std::string floodText(const Client& client, const char* what) const {
        const uint64_t frames = floodFrames(client);
        const double seconds = floodSeconds(client);
        const int64_t end = client.floodStartNs + static_cast<int64_t>(seconds * 1e9);
        const int64_t waited =
            client.waitedNs + (client.waitingSinceNs != 0 ? std::max<int64_t>(end - client.waitingSinceNs, 0) : 0);
        return format("sent %llu %s from %s (%.0f a second, %.1f MiB/s; it waited for its socket %.0f %% of that "
                      "time)",
                      static_cast<unsigned long long>(frames), what, at(client.floodStartNs).c_str(),
                      static_cast<double>(frames) / seconds,
                      static_cast<double>(client.bytesOut - client.floodBytesAtStart) / seconds / 1048576.0,
                      100.0 * static_cast<double>(waited) / 1e9 / seconds);
    }

    std::string receivedText(const Client& client) const {
        return format("received %.1f MiB", static_cast<double>(client.bytesIn) / 1048576.0);
    }

    // How a flooder got as far as its flood: joined, logged in or only
    // upgraded.
    std::string floodEntryText(const Client& client) const {
        if (!logsIn(client.role)) return "upgraded, never logged in; ";
        if (joins(client.role)) return format("joined (level at %s); ", at(client.levelNs.load()).c_str());
        return format("logged in at %s; ", at(client.loggedInNs.load()).c_str());
    }

    // What a flooder sends again and again, as its report names it.
    static std::string floodedPackets(Role role) {
        switch (role) {
            case Role::PositionFlooder: return "POSITION";
            case Role::ChatFlooder: return format("CHAT of %zu bytes", kChatFloodBytes);
            case Role::SpawnFlooder: return "REQUEST_SPAWN";
            case Role::UnknownFlooder: return format("packets of id 0x%02X", kUnknownId);
            case Role::ReloginFlooder: return "more LOGIN";
            case Role::PingFlooder: return format("WebSocket pings of %zu bytes", kPingPayload.size());
            case Role::PreloginFlooder:
                return "packets (POSITION, BLOCK_CHANGE, CHAT, REQUEST_SPAWN, REQUEST_LEVEL, ids 0x03 and 0xFF in "
                       "turn)";
            default: return "";
        }
    }

    void reportMisbehaving(const Client& client) const {
        // Only a login tells a client its slot.
        std::string text = client.serverId.load() >= 0
                               ? format("%s %s (slot %d): ", roleName(client.role), client.name.c_str(),
                                        client.serverId.load())
                               : format("%s %s: ", roleName(client.role), client.name.c_str());
        if (client.loggedInNs.load() == 0 && logsIn(client.role)) {
            text += "never logged in";
            if (client.goneNs.load()) text += ": " + client.goneHow;
            std::printf("%s\n", text.c_str());
            return;
        }
        if ((floods(client.role) || client.role == Role::PositionBurst) && client.floodStartNs == 0) {
            text += "never began to send" + fate(client);
            std::printf("%s\n", text.c_str());
            return;
        }
        switch (client.role) {
            case Role::NeverReader:
                text += format("asked for the level at %s and read nothing after", at(client.levelRequestNs).c_str());
                break;
            case Role::Trickler:
                text += format("asked for the level %d times at %s; read %.1f KiB in 8 KiB steps, %d LEVEL_DATA in "
                               "full",
                               client.levelRequests, at(client.levelRequestNs).c_str(), client.bytesIn / 1024.0,
                               client.levelsReceived);
                break;
            case Role::Flooder:
                text += format("joined (level at %s), asked for the level %d more times at the start of the play; "
                               "received %d LEVEL_DATA in all (%.1f MiB), the last at %s, and %llu PLAYER_POSITION",
                               at(client.levelNs.load()).c_str(), client.levelRequests - 1, client.levelsReceived,
                               client.bytesIn / 1048576.0, at(client.lastLevelNs).c_str(),
                               static_cast<unsigned long long>(client.relaysIn));
                break;
            case Role::PositionFlooder:
            case Role::ChatFlooder:
            case Role::SpawnFlooder:
            case Role::UnknownFlooder:
            case Role::ReloginFlooder:
            case Role::PreloginFlooder:
            case Role::PingFlooder:
                text += floodEntryText(client) + floodText(client, floodedPackets(client.role).c_str()) + "; " +
                        receivedText(client);
                if (client.role == Role::PingFlooder) {
                    text += format(", %llu pongs among it", static_cast<unsigned long long>(client.pongs));
                }
                break;
            case Role::PositionBurst: {
                const uint64_t burstBytes = client.bytesOut - client.floodBytesAtStart;
                text += format("joined (level at %s); queued %d POSITION (%.1f MiB) at %s, ",
                               at(client.levelNs.load()).c_str(), run.options.positionBurst,
                               static_cast<double>(client.out.size() + burstBytes - client.outSent) / 1048576.0,
                               at(client.floodStartNs).c_str());
                text += client.burstWrittenNs != 0
                            ? format("its socket took the last byte at %s", at(client.burstWrittenNs).c_str())
                            : format("its socket had taken %.1f MiB by the end", burstBytes / 1048576.0);
                text += "; " + receivedText(client);
                break;
            }
            case Role::Alternator: {
                std::vector<uint32_t> trips = client.roundTripsUs;
                const Percentiles trip = percentilesMs(trips);
                text += format("joined (level at %s); %zu rounds of BLOCK_CHANGE at (%d, %d, %d) and REQUEST_LEVEL "
                               "answered in the play, each sent when the LEVEL_DATA before it was in: round trip "
                               "p50 %.0f ms, max %.0f ms; %d rounds unanswered after %.0f s; received %d LEVEL_DATA "
                               "in all (%.1f MiB)",
                               at(client.levelNs.load()).c_str(), client.roundTripsUs.size(), client.cellX,
                               client.cellY, client.cellZ, trip.p50, trip.max, client.unansweredRounds,
                               kRoundPatienceNs / 1e9, client.levelsReceived, client.bytesIn / 1048576.0);
                break;
            }
            case Role::LimitedReader: {
                RelayTally relays = limitedTotal;
                const Percentiles delay = percentilesMs(relays.delaysUs);
                text += format("reads at most %.0f bytes a second; asked for the level at %s, ", run.options.limitedReader,
                               at(client.levelRequestNs).c_str());
                text += client.levelNs.load() != 0
                            ? format("had it in full at %s (%.2f s later)", at(client.levelNs.load()).c_str(),
                                     (client.levelNs.load() - client.levelRequestNs) / 1e9)
                            : std::string("never had it in full");
                text += format("; got %llu relays of the measuring players within the play, delay p50 %.1f ms, "
                               "p99 %.1f ms, max %.1f ms",
                               static_cast<unsigned long long>(relays.counted), delay.p50, delay.p99, delay.max);
                if (client.lastRelayNs != 0) {
                    text += format("; the last, at %s, was %.3f s behind", at(client.lastRelayNs).c_str(),
                                   client.lastRelayDelayNs / 1e9);
                }
                text += format("; read %.1f MiB in all", client.bytesIn / 1048576.0);
                break;
            }
            case Role::BlockChanger:
                text += format("joined (level at %s); sent %d BLOCK_CHANGE from %s to %s at the top of the level "
                               "(y %d, z from %d), placing rock and clearing in turn; %llu BLOCK_UPDATE of its cells "
                               "came back to it in the play",
                               at(client.levelNs.load()).c_str(), client.changes, at(run.playStartNs).c_str(),
                               at(client.lastChangeNs).c_str(), std::max(run.levelHeight.load() - 2, 0),
                               kChangerFirstZ, static_cast<unsigned long long>(client.blockUpdatesIn));
                break;
            case Role::SlowReader:
            case Role::Player:
            case Role::Joiner:
            case Role::ReconnectFlooder:
            case Role::LevelHoarder:
                break;
        }
        text += fate(client);
        if (logsIn(client.role)) text += departureText(client);
        std::printf("%s\n", text.c_str());
    }

    // What became of a connection, as the client saw it.
    std::string fate(const Client& client) const {
        if (client.goneNs.load()) {
            return format("; it saw the connection end at %s (%s): %s", at(client.goneNs.load()).c_str(),
                          phaseAt(client.goneNs.load()).c_str(), client.goneHow.c_str());
        }
        if (!client.reading) {
            // Whatever the server did, it sits behind the unread bytes.
            std::string text = format("; at the end %d bytes waited unread and its socket was %s", client.unreadBytes,
                                      tcpStateName(client.tcpState));
            if (client.tcpChangedNs) text += format(" (since %s)", at(client.tcpChangedNs).c_str());
            if (!client.drainedHow.empty()) text += "; what waited ended in: " + client.drainedHow;
            return text;
        }
        return "; still connected at the end";
    }

    // The slow readers together: how many stayed, and when the others went.
    // A reader that does not read cannot see the end of its connection in
    // time: the server's last bytes and its FIN wait behind the full
    // window. So the server's log tells when each was dropped, and reading
    // what waited after the end tells how.
    void reportSlowReaders() const {
        int joined = 0, openAfter = 0, stayed = 0;
        std::vector<int64_t> departed;
        Tally endings;
        for (const auto& client : run.clients) {
            if (client->role != Role::SlowReader) continue;
            joined += client->slowSinceNs != 0;
            const int64_t gone = client->goneNs.load();
            const int64_t left = log.watching() ? log.departureOf(client->name) : 0;
            if (left != 0 && left <= run.endNs) departed.push_back(left);
            stayed += (left == 0 || left > run.endNs) && (gone == 0 || gone > run.endNs);
            const std::string ending = gone != 0 ? client->goneHow : client->drainedHow;
            if (ending.empty()) {
                ++openAfter;
                continue;
            }
            addTo(endings, ending);
        }
        std::sort(departed.begin(), departed.end());
        std::string text = format("slow readers: %d of %d joined and then read %zu bytes a second", joined,
                                  run.options.slowReaders, kSlowReadBytes);
        if (log.watching()) {
            text += format("; by the server's log %d were still connected at the end of the play", stayed);
            if (!departed.empty()) {
                text += format(", and it dropped %zu during the play, between %s and %s, half of them by %s",
                               departed.size(), at(departed.front()).c_str(), at(departed.back()).c_str(),
                               at(departed[(departed.size() - 1) / 2]).c_str());
            }
        }
        text += format("; reading what waited after the end found %d connections still open", openAfter);
        for (const auto& [ending, count] : endings) text += format(", %d %s", count, ending.c_str());
        std::printf("%s\n", text.c_str());
    }

    Run run;
    const std::string network;
    ServerProcess server;
    LogWatch log;
    int64_t origin = 0;  // the moment the join began
    RelayTally limitedTotal;  // the relays of the measuring players to the limited reader
    std::vector<int64_t> workerBusyNs;  // of each client thread in the play, by its number
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        usage();
        return 2;
    }
    std::string network;
    if (options.netns) {
        std::string error;
        if (!enterPrivateNetwork(network, error)) {
            std::fprintf(stderr, "relay_load: --netns: %s\n", error.c_str());
            return 1;
        }
    }
    // A console write after the server died must not end the benchmark.
    ::signal(SIGPIPE, SIG_IGN);
    Bench bench(options, network);
    const int status = bench.execute();
    std::fflush(stdout);
    return status;
}
