/*
 * Turns the command line into an Options value, checks it and prints the usage text. parseOptions
 * walks argv once. A few options are read by name; flags, bounded counts and read rates go through
 * tables that bind option names to members of Options. Small parsers accept a whole argument or
 * nothing. The --joiners family is held aside and expanded into arrivals only after the loop, so
 * its options may come in any order. Checks across several options, and the defaults of threads,
 * seed and address counts, run once every argument is read.
 */
#include "bench/relay_load/Options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <thread>

namespace relay_load {

namespace {

// Accepts only a whole finite number: "12" gives 12, but "", "12x", "inf" and "nan" fail, and so
// does a value strtod flags as out of range.
bool parseNumber(const char* text, double& out) {
    char* end = nullptr;
    // strtod sets errno only on failure, so it must be cleared first or an earlier call's error
    // would reject a good number.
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

// KEY=VALUE for server.properties: a key of its own, neither of the two the
// benchmark must set itself, and no line break in either.
bool parseProperty(const std::string& text, std::pair<std::string, std::string>& out) {
    // equals == 0 refuses an empty key; only the first '=' splits, so "a=b=c" gives key "a" and
    // value "b=c".
    const std::size_t equals = text.find('=');
    if (equals == 0 || equals == std::string::npos || text.find_first_of("\r\n") != std::string::npos) return false;
    out = {text.substr(0, equals), text.substr(equals + 1)};
    // out is written before the key check; on false the caller drops it.
    return out.first != "port" && out.first != "listing-host";
}

// MIN[-MAX] seconds, 0 < MIN <= MAX; MAX is MIN when left out.
bool parseSpan(const std::string& text, double& min, double& max) {
    // "3-10" gives 3 and 10, "3" gives 3 and 3; a leading dash leaves an empty first number, which
    // fails.
    const std::size_t dash = text.find('-');
    if (!parseNumber(text.substr(0, dash).c_str(), min)) return false;
    max = min;
    if (dash != std::string::npos && !parseNumber(text.substr(dash + 1).c_str(), max)) return false;
    return min > 0 && max >= min;
}

// A rate in bits a second, as tc writes it: a number and bit, kbit, mbit or
// gbit (powers of 1000), or a number alone; above 0.
bool parseBits(const std::string& text, double& out) {
    // "bit" must come last: every other unit ends in it, so checked first it would leave "2k" of
    // "2kbit", which does not parse.
    static const struct {
        const char* unit;
        double bits;
    } kUnits[] = {{"kbit", 1e3}, {"mbit", 1e6}, {"gbit", 1e9}, {"bit", 1}};
    double scale = 1;
    std::string number = text;
    for (const auto& unit : kUnits) {
        const std::size_t length = std::strlen(unit.unit);
        // The length test demands a number before the unit, so "kbit" alone is read as a number
        // and fails.
        if (text.size() > length && text.compare(text.size() - length, length, unit.unit) == 0) {
            number = text.substr(0, text.size() - length);
            scale = unit.bits;
            break;
        }
    }
    if (!parseNumber(number.c_str(), out)) return false;
    // "2mbit" gives 2e6 and "500" gives 500; anything below 1 bit a second is refused.
    out *= scale;
    return out >= 1;
}

// AT[+FOR] seconds, each at least 0; FOR is 0 when left out.
bool parseOutage(const std::string& text, double& at, double& length) {
    const std::size_t plus = text.find('+');
    if (!parseNumber(text.substr(0, plus).c_str(), at) || at < 0) return false;
    length = 0;
    // "5+2" gives 5 and 2, "5" gives 5 and 0; an explicit "+0" is refused, so a length of 0 only
    // ever means no FOR was given.
    return plus == std::string::npos || (parseNumber(text.substr(plus + 1).c_str(), length) && length > 0);
}

// The on/off options: each names the flag it sets.
struct Switch {
    const char* name;
    // A pointer to a bool member of Options, so one loop sets any flag.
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
    {"--talker", &Options::talker},
};

// The options that take a whole number from 0 to their most.
struct Count {
    const char* name;
    int Options::*field;
    // Inclusive upper bound the count step enforces.
    int most;
};
constexpr Count kCounts[] = {
    {"--slow-readers", &Options::slowReaders, kMaxClients},
    {"--position-burst", &Options::positionBurst, kMaxBurst},
    {"--level-alternators", &Options::levelAlternators, kMaxClients},
    {"--ping-flooders", &Options::pingFlooders, kMaxClients},
    {"--chat-burst", &Options::chatBurst, kMaxChatBurst},
    {"--level-hoarders", &Options::levelHoarders, kMaxClients},
    {"--lab", &Options::lab, kMaxClients},
    {"--carrier-players", &Options::carrierPlayers, kMaxClients},
    {"--phones", &Options::phones, kMaxClients},
    {"--paced-chat", &Options::pacedChatters, kMaxClients},
    {"--paced-chat-addresses", &Options::pacedChatAddresses, kMaxClients},
    {"--paced-chat-bytes", &Options::pacedChatBytes, kMaxChatLineBytes},
    {"--talker-bytes", &Options::talkerBytes, kMaxChatLineBytes},
    {"--block-flooders", &Options::blockFlooders, kMaxClients},
    {"--block-flooder-addresses", &Options::blockFlooderAddresses, kMaxClients},
    {"--link-addresses", &Options::linkAddresses, kMaxClients},
};

// The options that take a reading rate, at least 1 byte a second.
struct ReadRate {
    const char* name;
    // Pointer to the double member the rate is stored in.
    double Options::*field;
};
constexpr ReadRate kReadRates[] = {
    {"--limited-reader", &Options::limitedReader},
    {"--hoarder-read", &Options::hoarderRead},
};

// The entry of a table that the argument names; null when none does.
template <class Entry, std::size_t N>
const Entry* find(const Entry (&table)[N], const std::string& arg) {
    // Linear search by exact, whole-string match.
    for (const Entry& entry : table) {
        if (arg == entry.name) return &entry;
    }
    return nullptr;
}

}  // namespace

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
        "                      the joiners, the level hoarders, the block changer, the reconnect flooder, the\n"
        "                      lab, the phones, the carrier's players and the paced chatters\n"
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
        "players that lose their connections, counted among the N, on addresses of their own:\n"
        "  --lab N             N players behind one address that join, then reset their connections together\n"
        "                      (SO_LINGER 0) --lab-reset S seconds into the play (default 10) and reconnect at\n"
        "                      once\n"
        "  --phones P          P phones behind one carrier address that join, stay --phone-stay MIN-MAX\n"
        "                      seconds from each login (default 3-10), reset their connections and reconnect\n"
        "                      at once, for the whole play\n"
        "  --carrier-players M M players behind the phones' address that join and stay\n"
        "  --retry S           a lab player or phone refused (a close frame at the upgrade or the login, a\n"
        "                      reset, an end without a close frame) tries again after S seconds (default 3)\n"
        "chat and block changes from many addresses of their own, counted among the N:\n"
        "  --paced-chat F      F players with the level, over --paced-chat-addresses A addresses (default:\n"
        "                      three to each), each sending chat lines of --paced-chat-bytes B bytes (default\n"
        "                      120, at most 4096) as fast as its connection's chat budget allows: the burst\n"
        "                      it holds as the play starts, then as it refills\n"
        "  --talker            a player that says a numbered line of --talker-bytes T bytes (default 159) a\n"
        "                      second; the measuring players count the lines that reach them\n"
        "  --block-flooders K  K players with the level, over --block-flooder-addresses A addresses of their\n"
        "                      own (default: three to each), each sending BLOCK_CHANGE as fast as its socket\n"
        "                      takes them, four kinds of block in turn on each cell of a row high in the air\n"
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
        "                      tcp_wmem \"4096 16384 262144\" (needs root)\n"
        "  --link RATE         run the server in a network namespace of its own and the clients in another,\n"
        "                      joined by a veth pair whose server end sends at RATE (tc's units: 2mbit,\n"
        "                      500kbit, ...) through tc tbf with a queue of --link-queue MS (default 300)\n"
        "                      and a bucket of --link-burst B bytes (default: 10 ms of RATE, 3200 at least);\n"
        "                      the measuring players share --link-addresses K addresses (default: three to\n"
        "                      each); the report gives each client's level and end (needs root, ip and tc)\n"
        "  --link-down AT[+FOR]  with --link, set the clients' end down AT seconds into the play, for FOR\n"
        "                      seconds (for good without)\n"
        "  --property KEY=VALUE  a line of the started server's server.properties, in place of the\n"
        "                      benchmark's own for that key (max-connections=12, max-players=128,\n"
        "                      verify-names=false); repeatable\n",
        stderr);
}

// Bools add as 0 or 1, and each of limitedReader, positionBurst and blockChanger is one client
// when set. Joiners and the reconnect flooder are not among these; lateCount covers them.
int hostileCount(const Options& o) {
    return o.neverReader + o.trickler + o.flooder + o.positionFlooder + o.chatFlooder + o.spawnFlooder +
           (o.limitedReader > 0) + o.slowReaders + (o.positionBurst > 0) + o.levelAlternators + o.unknownFlooder +
           o.reloginFlooder + o.preloginFlooder + (o.blockChanger > 0) + o.pingFlooders + o.levelHoarders + o.lab +
           o.carrierPlayers + o.phones + o.pacedChatters + o.talker +
           o.blockFlooders;
}

// True when any one of these options is set, --link included.
bool hasRolesOfThePlay(const Options& o) {
    return !o.joiners.empty() || !o.reconnectFlooder.empty() || o.blockChanger > 0 || o.pingFlooders > 0 ||
           o.chatBurst > 0 || o.levelHoarders > 0 || o.lab > 0 || o.carrierPlayers > 0 || o.phones > 0 ||
           o.pacedChatters > 0 || o.talker || o.blockFlooders > 0 || o.linkRate > 0;
}

int lateCount(const Options& o) {
    // Joiners one each; the reconnect flooder as kClientsPerAddress connections.
    return static_cast<int>(o.joiners.size()) + (o.reconnectFlooder.empty() ? 0 : kClientsPerAddress);
}

bool parseCpuList(const std::string& list, cpu_set_t& set) {
    CPU_ZERO(&set);
    std::stringstream in(list);
    std::string item;
    bool any = false;
    while (std::getline(in, item, ',')) {
        int first = 0, last = 0;
        char tail = 0;
        // "2-5" matches both numbers and returns 2; "2-5x" returns 3, falls through, and fails the
        // single form too, since "%d%c" then reads a '-'.
        if (std::sscanf(item.c_str(), "%d-%d%c", &first, &last, &tail) == 2) {
        } else if (std::sscanf(item.c_str(), "%d%c", &first, &tail) == 1) {
            // "3" stops the range form after one number, so the single form's return of 1 makes it
            // a range of one.
            last = first;
        } else {
            // Any item neither form reads, the empty item of "0,,1" included, fails the whole
            // list.
            return false;
        }
        // Refuses negatives, reversed ranges and CPUs past what cpu_set_t holds.
        if (first < 0 || last < first || last >= CPU_SETSIZE) return false;
        for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
        any = true;
    }
    // False for an empty list, which yields no items.
    return any;
}

// Returns false on the first bad argument, on --help and on failed checks after the loop; options
// may then be partly filled.
bool parseOptions(int argc, char** argv, Options& options) {
    // --joiners and its companions, made into arrivals once all are read.
    int joinerCount = 0;
    // Rate and start shared by every joiner --joiners makes; filled by --joiner-rate and
    // --joiner-start.
    Arrival joinerEach;
    double joinerInterval = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as a number; i moves past it only on success, and a missing next
        // argument fails rather than reading past argv.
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
        // A number of at least `least`, in `unit`.
        auto atLeast = [&](double& out, double least, const char* unit) {
            if (!value(out)) return false;
            // Written as a negation so any value failing the bound is refused.
            if (!(out >= least)) {
                std::fprintf(stderr, "relay_load: %s wants at least %g %s\n", arg.c_str(), least, unit);
                return false;
            }
            return true;
        };
        // The next argument, which `parse` reads; says what it wants when
        // that fails.
        auto text = [&](auto parse, const char* wants) {
            // argv[++i] has no bound check of its own: every branch that calls it tests i + 1 <
            // argc first. A trailing option such as "--joiner" with no value thus skips its branch
            // and is reported as unknown.
            if (!parse(std::string(argv[++i]))) {
                std::fprintf(stderr, "relay_load: %s wants %s\n", arg.c_str(), wants);
                return false;
            }
            return true;
        };
        // A whole number from 0 to most.
        auto count = [&](int& out, int most) {
            double number = 0;
            if (!value(number)) return false;
            // "3" is taken; "3.5", "-1" and anything above most are refused.
            if (!(number >= 0 && number <= most && number == std::floor(number))) {
                std::fprintf(stderr, "relay_load: %s wants a whole number from 0 to %d\n", arg.c_str(), most);
                return false;
            }
            out = static_cast<int>(number);
            return true;
        };
        double number = 0;
        // --server overwrites any binary already given; a bare argument is taken only while none
        // is.
        if (arg == "--server" && i + 1 < argc) {
            options.server = argv[++i];
        } else if (arg == "--server-cpus" && i + 1 < argc) {
            options.serverCpus = argv[++i];
        } else if (arg == "--port") {
            if (!value(number)) return false;
            // The port is range-checked only after the loop.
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
            // A seed of 0 is replaced by a random one after the checks.
            options.seed = static_cast<uint64_t>(number);
        } else if (const ReadRate* option = find(kReadRates, arg)) {
            if (!atLeast(options.*option->field, 1, "byte a second")) return false;
        } else if (const Count* option = find(kCounts, arg)) {
            if (!count(options.*option->field, option->most)) return false;
        } else if (arg == "--block-changer") {
            if (!value(options.blockChanger)) return false;
            // A value in (0, kMaxBlockChanges]; 0 cannot be given, though a nonzero value is what
            // makes the block changer count.
            if (!(options.blockChanger > 0 && options.blockChanger <= kMaxBlockChanges)) {
                std::fprintf(stderr, "relay_load: --block-changer wants above 0 and at most %.0f changes a second\n",
                             kMaxBlockChanges);
                return false;
            }
        } else if (arg == "--joiner" && i + 1 < argc) {
            Arrival arrival;
            if (!text([&](const std::string& given) { return parseArrival(given, arrival); },
                      "RATE[@START], bytes a second and seconds, each at least 0")) {
                return false;
            }
            // Explicit joiners are appended in order given and sorted by start after the loop.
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
            // These may come before or after --joiners, since joinerEach is read only after the
            // loop.
            if (!amount(joinerEach.rate)) return false;
        } else if (arg == "--joiner-interval") {
            if (!amount(joinerInterval)) return false;
        } else if (arg == "--joiner-start") {
            if (!amount(joinerEach.start)) return false;
        } else if (arg == "--lab-reset") {
            if (!amount(options.labReset)) return false;
        } else if (arg == "--retry") {
            if (!atLeast(options.retry, 0.01, "seconds")) return false;
        } else if (arg == "--phone-stay" && i + 1 < argc) {
            auto span = [&](const std::string& given) {
                // Writes straight into options; a failed parse returns false, so a partial write
                // is never used.
                return parseSpan(given, options.phoneStayMin, options.phoneStayMax);
            };
            if (!text(span, "MIN[-MAX] seconds, above 0, MIN at most MAX")) return false;
        } else if (arg == "--link" && i + 1 < argc) {
            auto rate = [&](const std::string& given) { return parseBits(given, options.linkRate); };
            if (!text(rate, "a rate of at least 1 bit a second, such as 2mbit or 500kbit")) return false;
        } else if (arg == "--link-queue") {
            if (!atLeast(options.linkQueueMs, 1, "ms")) return false;
        } else if (arg == "--link-burst") {
            // A full frame.
            if (!atLeast(options.linkBurst, 1600, "bytes")) return false;
        } else if (arg == "--link-down" && i + 1 < argc) {
            auto outage = [&](const std::string& given) {
                return parseOutage(given, options.linkDownAt, options.linkDownFor);
            };
            if (!text(outage, "AT[+FOR], seconds into the play and seconds down")) return false;
        } else if (arg == "--property" && i + 1 < argc) {
            std::pair<std::string, std::string> property;
            auto line = [&](const std::string& given) { return parseProperty(given, property); };
            if (!text(line, "KEY=VALUE, a key other than port and listing-host (the benchmark's own)")) return false;
            options.properties.push_back(property);
        } else if (const Switch* option = find(kSwitches, arg)) {
            options.*option->flag = true;
        } else if (arg == "--help" || arg == "-h") {
            // Refuses --help like a bad argument, stopping the run.
            return false;
        } else if (!arg.empty() && arg[0] != '-' && options.server.empty()) {
            options.server = arg;
        } else {
            std::fprintf(stderr, "relay_load: unknown argument %s\n", arg.c_str());
            return false;
        }
    }
    // "--joiners 3 --joiner-start 2 --joiner-interval 0.5" adds starts 2, 2.5 and 3, each at
    // joinerEach.rate.
    for (int k = 0; k < joinerCount; ++k) {
        options.joiners.push_back({joinerEach.rate, joinerEach.start + k * joinerInterval});
    }
    // Stable, so joiners of equal start keep their order: explicit --joiner ones ahead of those
    // --joiners made.
    std::stable_sort(options.joiners.begin(), options.joiners.end(),
                     [](const Arrival& a, const Arrival& b) { return a.start < b.start; });
    const int hostile = hostileCount(options);
    const int late = lateCount(options);
    // Exactly one of the two: both given makes false == false, neither makes true == true, and
    // both are refused.
    if (options.server.empty() == (options.port == 0)) {
        std::fputs("relay_load: give either a server binary or --port\n", stderr);
        return false;
    }
    if (!options.properties.empty() && options.port != 0) {
        std::fputs("relay_load: --property sets up the server it starts, not a running one\n", stderr);
        return false;
    }
    const bool link = options.linkRate > 0;
    if (link && (options.netns || options.port != 0)) {
        std::fputs("relay_load: --link makes namespaces of its own for the server it starts; not with --netns or "
                   "--port\n",
                   stderr);
        return false;
    }
    // A linkDownAt of 0 or more, a linkAddresses above 0 or a linkBurst above 0 counts as given.
    if (!link && (options.linkAddresses > 0 || options.linkDownAt >= 0 || options.linkBurst > 0)) {
        std::fputs("relay_load: --link-addresses, --link-burst and --link-down want --link\n", stderr);
        return false;
    }
    // Any AT at or past --seconds is refused.
    if (options.linkDownAt >= options.seconds) {
        std::fputs("relay_load: --link-down must come before the end of the play (--seconds)\n", stderr);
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
    // labReset equal to seconds is refused as well.
    if (options.lab > 0 && !(options.labReset < options.seconds)) {
        std::fputs("relay_load: --lab-reset must come before the end of the play (--seconds)\n", stderr);
        return false;
    }
    // 0 means no address count was given, so addressesFor picks one from the number of flooders;
    // the same holds for the paced chatters below.
    if (options.blockFlooderAddresses == 0) {
        options.blockFlooderAddresses = addressesFor(options.blockFlooders);
    }
    if (options.blockFlooderAddresses > options.blockFlooders) {
        std::fputs("relay_load: --block-flooder-addresses must be at most --block-flooders\n", stderr);
        return false;
    }
    if (options.pacedChatAddresses == 0) {
        options.pacedChatAddresses = addressesFor(options.pacedChatters);
    }
    if (options.pacedChatAddresses > options.pacedChatters || options.pacedChatBytes < 1 || options.talkerBytes < 1) {
        std::fputs("relay_load: --paced-chat-addresses must be at most --paced-chat, the line lengths at least 1\n",
                   stderr);
        return false;
    }
    if (!(options.rate > 0 && options.rate <= 1000) || !(options.seconds > 1.5) || !(options.timeout > 0)) {
        std::fputs("relay_load: --rate must be above 0 (at most 1000), --seconds above 1.5, --timeout above 0\n",
                   stderr);
        return false;
    }
    // The set is parsed here only to check the list.
    cpu_set_t unused;
    if (!options.serverCpus.empty() && !parseCpuList(options.serverCpus, unused)) {
        std::fputs("relay_load: --server-cpus wants a list such as 0,1 or 0-3\n", stderr);
        return false;
    }
    // Zero or less means none given: 8 cores give 4, 2 cores give 2 after the clamp, and a
    // hardware_concurrency of 0 gives 2 too.
    if (options.threads <= 0) {
        const int cores = static_cast<int>(std::thread::hardware_concurrency());
        options.threads = std::clamp(cores / 2, 2, 4);
    }
    // No more threads than clients. With late arrivals and no hostile clients, clients may be 0;
    // the max with 1 keeps clamp's low bound at most its high one.
    options.threads = std::clamp(options.threads, 1, std::max(options.clients, 1));
    if (options.seed == 0) options.seed = std::random_device{}();
    return true;
}

}  // namespace relay_load
