/*
 * Runs one benchmark against a relay server, either one it starts itself or one already running,
 * and prints what it measured. `execute` builds the clients and their source addresses with
 * `makeClients`, puts those addresses on the shaped link if there is one, and hands the clients to
 * worker threads with `makeWorkers`. It then takes the workers through the join, play and done
 * phases by publishing each phase in `run.phase` and nudging every worker. Between phases the main
 * thread polls a condition or a deadline, reading the server's log as it goes. Afterwards it joins
 * the workers, merges their tallies into a `Report`, and prints CPU, memory and log-growth
 * figures. `run.clients` must be complete before the link addresses and the workers are made,
 * because both read it.
 */
#include "bench/relay_load/Bench.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "bench/relay_load/Chatters.h"
#include "bench/relay_load/Clock.h"
#include "bench/relay_load/Flooders.h"
#include "bench/relay_load/Joiner.h"
#include "bench/relay_load/LevelChangers.h"
#include "bench/relay_load/Misbehaving.h"
#include "bench/relay_load/Players.h"
#include "bench/relay_load/ReconnectFlooder.h"
#include "bench/relay_load/Rejoiners.h"
#include "bench/relay_load/Report.h"
#include "bench/relay_load/Text.h"

namespace relay_load {

namespace {

// The gap between publishing `kPlay` and the shared play start, 0.2 s, so the start time is still
// ahead when the workers read it.
constexpr int64_t kPlayLeadNs = 200'000'000;
// Sending stops this long before the end: `sendEndNs` is one second before `endNs`, and the
// measuring goes on until `endNs`.
constexpr int64_t kQuietTailNs = 1'000'000'000;
// The measuring players' first address and the one before the first of the
// clients with addresses of their own, over loopback (127.0.0.2 and
// 127.0.1.1 on) and behind the shaped link (10.201.0.2 and 10.201.1.1 on,
// beside its server's 10.201.0.1).
constexpr uint32_t kLoopbackPooled = (127u << 24) | 2u;
constexpr uint32_t kLoopbackOwn = (127u << 24) | (1u << 8);
constexpr uint32_t kLinkPooled = (10u << 24) | (201u << 16) | 2u;
constexpr uint32_t kLinkOwn = (10u << 24) | (201u << 16) | (1u << 8);

// Converts seconds to nanoseconds and truncates the fraction: 1.5 gives 1'500'000'000.
int64_t seconds(double s) { return static_cast<int64_t>(s * 1e9); }

// The CPU seconds used between two readings, as a share of the wall time between them. For
// example, 3.0 s of CPU over 2e9 ns of wall time prints "150.0 %", which is more than one core. A
// reading of -1, which `execute` stores when it has no pid, gives "unknown".
std::string cpuShare(double from, double to, int64_t wallNs) {
    if (from < 0 || to < 0 || wallNs <= 0) return "unknown";
    return format("%.1f %%", 100.0 * (to - from) / (wallNs / 1e9));
}

// The name of a client: 1 to 16 letters and digits, which the server keeps.
std::string nameOf(Kind kind, int index, int ordinal) {
    // Kinds that can have several clients put their ordinal in the name, zero-padded. The
    // measuring players use the index among all clients instead, so with three hostile clients in
    // front, the first player is bench003.
    switch (kind) {
        case Kind::NeverReader: return "neverReader";
        case Kind::Trickler: return "trickler";
        case Kind::Flooder: return "flooder";
        case Kind::PositionFlooder: return "positionFlooder";
        case Kind::ChatFlooder: return "chatFlooder";
        case Kind::SpawnFlooder: return "spawnFlooder";
        case Kind::LimitedReader: return "limitedReader";
        case Kind::SlowReader: return format("slowReader%03d", ordinal);
        case Kind::PositionBurst: return "positionBurst";
        case Kind::Alternator: return format("alternator%03d", ordinal);
        case Kind::UnknownFlooder: return "unknownFlooder";
        case Kind::ReloginFlooder: return "reloginFlooder";
        case Kind::PreloginFlooder: return "preloginFlooder";
        case Kind::BlockChanger: return "blockChanger";
        case Kind::PingFlooder: return format("pingFlooder%02d", ordinal);
        case Kind::LevelHoarder: return format("hoarder%03d", ordinal);
        case Kind::Joiner: return format("joiner%02d", ordinal);
        case Kind::ReconnectFlooder: return std::string(kFlooderNamePrefix);  // renamed at each attempt
        case Kind::LabPlayer: return format("lab%03d", ordinal);
        case Kind::CarrierPlayer: return format("carrier%03d", ordinal);
        case Kind::Phone: return format("phone%03d", ordinal);
        case Kind::PacedChatter: return chatterName(ordinal);
        case Kind::Talker: return kTalkerName;
        case Kind::BlockFlooder: return format("blockFlooder%02d", ordinal);
        case Kind::Player: return format("bench%03d", index);
    }
    return "";
}

// Where a client with an address of its own takes it: its group of clients,
// which come one after the other, and the number of its address among the
// group's. Clients without a group (-1) share the measuring players'
// addresses.
struct AddressSlot {
    int group = -1;
    int number = 0;
};

// The slot's number is only compared with the previous client's slot in `makeClients`, where a
// change opens the next address. Paced chatters and block flooders are spread in proportion. For
// example, 10 chatters over 4 addresses give ordinals 0–2 the number 0, 3–4 the number 1, 5–7 the
// number 2 and 8–9 the number 3.
AddressSlot ownAddressOf(Kind kind, int ordinal, const Options& o) {
    const int group = static_cast<int>(kind);
    switch (kind) {
        case Kind::Joiner: return {group, ordinal};
        case Kind::ReconnectFlooder:
        case Kind::PingFlooder:
        case Kind::LevelHoarder: return {group, ordinal / kClientsPerAddress};
        case Kind::LabPlayer: return {group, 0};
        // The carrier's players and phones share its one address.
        case Kind::CarrierPlayer:
        // Carrier players and phones come next to each other in the client order and share one
        // group and number, so `makeClients` gives the whole run of them a single address.
        case Kind::Phone: return {static_cast<int>(Kind::Phone), 0};
        case Kind::PacedChatter: return {group, ordinal * o.pacedChatAddresses / o.pacedChatters};
        case Kind::Talker: return {group, 0};
        case Kind::BlockFlooder: return {group, ordinal * o.blockFlooderAddresses / o.blockFlooders};
        default: return {};
    }
}

}  // namespace

// The phases run in a fixed order: connect, join, play, done. Each one after connect starts with
// `publish`. The connect and join waits end on their condition, on the time-out or when the server
// dies. The play always lasts until `run.endNs`.
int Bench::execute() {
    const Options& options = run.options;
    std::printf("relay_load: %d clients (%s), %d client threads, %g Hz for %g s, seed %llu\n", options.clients,
                mixText().c_str(), options.threads, options.rate, options.seconds,
                static_cast<unsigned long long>(options.seed));
    if (!network.empty()) std::printf("%s\n", network.c_str());
    std::printf("load average at start: %s\n", loadAverage().c_str());

    run.serverAddress = link ? ShapedLink::serverAddress() : htonl(INADDR_LOOPBACK);
    // The server is started inside the link's server namespace, so that it is reached through the
    // link.
    if (link) server.networkNamespace = link->serverNamespace();
    // This is the pid given for a server already running. 0 means no pid, and then the CPU and
    // memory figures are skipped.
    pid_t pid = options.pid;
    if (!options.server.empty()) {
        std::string error;
        if (!server.start(options, options.timeout, error)) {
            std::printf("server did not start: %s\nserver output: %s\n", error.c_str(), server.logPath.c_str());
            return 1;
        }
        pid = server.pid;
        run.port = server.port;
        // The log is opened only for a server started here. The waits and the report read it
        // through `log.poll`.
        log.open(server.logPath);
        std::printf("server: %s, pid %d, port %d%s%s\n", options.server.c_str(), server.pid, server.port,
                    options.serverCpus.empty() ? "" : ", CPUs ", options.serverCpus.c_str());
        if (!options.properties.empty()) {
            std::string given;
            for (const auto& [key, value] : options.properties) given += " " + key + "=" + value;
            std::printf("server properties given:%s\n", given.c_str());
        }
        // The first save starts with the server; let it settle.
        sleepNs(1'000'000'000);
    } else {
        run.port = options.port;
        std::printf("server: already running on port %d%s\n", run.port,
                    pid ? format(", pid %d", pid).c_str() : " (no pid: no CPU or memory figures)");
    }
    // Resident memory is read before any client connects, so the difference printed at the end
    // reflects what the clients cost. It is -1 without a pid.
    const long baselineKib = pid ? statusKib(pid, "VmRSS:") : -1;

    makeClients();
    // The link's addresses need each client's source, so they can only be added after
    // `makeClients`.
    if (link && !addLinkAddresses()) return 1;
    std::vector<std::unique_ptr<Worker>> workers = makeWorkers();
    // Every worker beyond `options.threads` is a dedicated one created for a client kind in
    // `makeWorkers`.
    if (workers.size() > static_cast<std::size_t>(options.threads)) {
        std::printf("client threads of their own for the hostile clients%s: %zu\n",
                    options.joiners.empty() ? "" : " and the joiners",
                    workers.size() - static_cast<std::size_t>(options.threads));
    }
    for (auto& worker : workers) worker->start();
    // The phase is stored before the nudge. The release store makes everything written before it,
    // such as the play times, visible to a worker that loads the phase with acquire ordering.
    auto publish = [&](int phase) {
        run.phase.store(phase, std::memory_order_release);
        for (auto& worker : workers) worker->nudge();
    };

    // Connect and log in.
    const int64_t connectStart = nowNs();
    // `settled` counts the clients that have finished connecting one way or another. The wait's
    // time-out counts from `connectStart`.
    waitFor([&] { return run.settled.load() >= options.clients; }, connectStart);
    const int64_t connectEnd = nowNs();
    int loggedIn = 0, upgraded = 0, withoutLogin = 0;
    for (auto& client : run.clients) {
        loggedIn += client->loggedInNs.load() != 0;
        // Clients whose role does not log in are counted apart, by whether they upgraded. The
        // first count is printed against the clients that do log in.
        if (!client->role->logsIn()) {
            ++withoutLogin;
            upgraded += client->upgradedNs.load() != 0;
        }
    }
    std::printf("connect+login: %d/%d logged in%s after %.2f s%s\n", loggedIn, options.clients - withoutLogin,
                withoutLogin ? format(", %d/%d upgraded without a login", upgraded, withoutLogin).c_str() : "",
                (connectEnd - connectStart) / 1e9, loggedIn + upgraded < options.clients ? " (gave up waiting)" : "");

    // Join: every client asks for the level at once.
    const double joinCpuStart = pid ? processCpuSeconds(pid) : -1;
    // This is t=0 of the report's timeline. It is taken just before the join is published, so the
    // first REQUEST_LEVEL cannot come before it.
    const int64_t origin = nowNs();
    publish(kJoin);
    // This is false when the time-out ran out or the started server died before every joining
    // client spawned.
    const bool joined = waitFor([&] { return joinDone(); }, origin);
    const int64_t joinWaitEnd = nowNs();
    const double joinCpuEnd = pid ? processCpuSeconds(pid) : -1;

    // Play.
    run.playStartNs = nowNs() + kPlayLeadNs;
    // For example, with 30 seconds of play, `endNs` is 30e9 ns after `playStartNs` and `sendEndNs`
    // is 29e9 ns after it.
    run.endNs = run.playStartNs + static_cast<int64_t>(options.seconds * 1e9);
    run.sendEndNs = run.endNs - kQuietTailNs;
    publish(kPlay);
    waitUntil(run.playStartNs);
    // The play's CPU and wall time are read from the shared start, not from the publish, so the
    // lead time is left out.
    const double playCpuStart = pid ? processCpuSeconds(pid) : -1;
    const int64_t playCpuStartNs = nowNs();
    const long long logAtPlay = fileBytes(server.logPath);
    if (options.linkDownAt >= 0) {
        takeLinkDown();
    } else {
        waitUntil(run.endNs);
    }
    const double playCpuEnd = pid ? processCpuSeconds(pid) : -1;
    const int64_t playCpuEndNs = nowNs();
    const long long logAtEnd = fileBytes(server.logPath);
    // The peak resident memory is read while the play's clients are all still connected, before
    // the workers are told to finish.
    const long peakKib = pid ? statusKib(pid, "VmHWM:") : -1;
    publish(kDone);
    std::vector<int64_t> workerBusyNs;
    for (auto& worker : workers) {
        // `workerBusyNs` keeps the workers' order, which is the same numbering as `run.workerOf`.
        worker->join();
        workerBusyNs.push_back(worker->tally.busyNs);
    }
    // Stopped before the report, so what the server logged while it was
    // stopping (a stalled send giving up, say) is in it too.
    const bool serverAlive = options.server.empty() || server.alive();
    // Only a server started here is stopped, and only if it is still running. An external server
    // is left alone and the stop message stays empty.
    const std::string stopped = serverAlive && !options.server.empty() ? server.stop() : "";
    // A last poll, so the log lines written during the stop are in `log` before the report is
    // built.
    log.poll();

    RelayTally total, limitedTotal;
    for (auto& worker : workers) {
        // Every worker's tally goes into the total. The flag passed says whether the worker is one
        // of the ordinary, shared ones.
        total.merge(worker->tally, !worker->dedicated);
        limitedTotal.merge(worker->limitedTally, false);
    }
    const Report report(run, log, origin, std::move(workerBusyNs), std::move(limitedTotal));
    std::printf("timeline: t=0 is the first REQUEST_LEVEL; join waited until %s, play %s to %s (sending until %s)\n",
                report.at(joinWaitEnd).c_str(), report.at(run.playStartNs).c_str(), report.at(run.endNs).c_str(),
                report.at(run.sendEndNs).c_str());
    report.join(joined, joinWaitEnd);
    report.play(total);
    report.observers();
    // Both shares are per single core. The join's wall time runs from `origin` to the end of the
    // join wait, whether the join finished or timed out.
    if (pid) {
        std::printf("server CPU: play %s of one core, join %s of one core\n",
                    cpuShare(playCpuStart, playCpuEnd, playCpuEndNs - playCpuStartNs).c_str(),
                    cpuShare(joinCpuStart, joinCpuEnd, joinWaitEnd - origin).c_str());
        if (baselineKib > 0 && peakKib > 0) {
            std::printf("server memory: RSS at start with the level and no client %.1f MiB, peak RSS (VmHWM) at the "
                        "end %.1f MiB, difference %.1f MiB\n",
                        baselineKib / 1024.0, peakKib / 1024.0, (peakKib - baselineKib) / 1024.0);
        } else {
            std::puts("server memory: not readable");
        }
    }
    if (logAtPlay >= 0 && logAtEnd >= 0) {
        // The rate uses the play's wall time between the two size readings.
        std::printf("server log: grew by %lld bytes during the play (%.0f bytes/s), %lld bytes at its end\n",
                    logAtEnd - logAtPlay, (logAtEnd - logAtPlay) / ((playCpuEndNs - playCpuStartNs) / 1e9), logAtEnd);
    }
    report.clients();
    if (link) report.link();
    std::printf("load average at end: %s\n", loadAverage().c_str());

    // A server that died still gets the full report printed above, but the exit status is 1 and
    // its directory is not removed.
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

// The measuring count is `clients` minus the hostile ones. Joiners and the reconnect flooder come
// on top of `clients`, which is why they follow "besides".
std::string Bench::mixText() const {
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
        // `addressesFor` gives the number of addresses the hoarders come from, since they share
        // addresses in groups of `kClientsPerAddress`.
        text += format(" + %d level hoarders (%.0f B/s each, from %d addresses)", o.levelHoarders, o.hoarderRead,
                       addressesFor(o.levelHoarders));
    }
    if (o.chatBurst) text += format(" + a chat burst of %d lines from each measuring player", o.chatBurst);
    if (o.blockChanger > 0) text += format(" + block changer (%g changes a second)", o.blockChanger);
    if (o.lab) text += format(" + a lab of %d players behind one address", o.lab);
    if (o.phones || o.carrierPlayers) {
        text += format(" + %d phones and %d players behind one carrier address", o.phones, o.carrierPlayers);
    }
    if (o.blockFlooders) {
        text += format(" + %d block flooders (from %d addresses)", o.blockFlooders, o.blockFlooderAddresses);
    }
    if (o.pacedChatters) {
        text += format(" + %d paced chatters (%d-byte lines, from %d addresses)", o.pacedChatters, o.pacedChatBytes,
                       o.pacedChatAddresses);
    }
    if (o.talker) text += format(" + a talker (%d-byte lines)", o.talkerBytes);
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
// server handles ready connections in slot order, and a stall there is in
// everybody's way.
void Bench::makeClients() {
    // The order of `kinds` is the order of the client indices, and so of slots, names and
    // addresses. Measuring players fill the list up to `o.clients`. If the hostile clients already
    // reach that number, there are no players.
    const Options& o = run.options;
    std::vector<Kind> kinds;
    auto add = [&](bool wanted, Kind kind, int count) {
        if (wanted) kinds.insert(kinds.end(), static_cast<std::size_t>(count), kind);
    };
    add(o.neverReader, Kind::NeverReader, 1);
    add(o.trickler, Kind::Trickler, 1);
    add(o.flooder, Kind::Flooder, 1);
    add(o.positionFlooder, Kind::PositionFlooder, 1);
    add(o.chatFlooder, Kind::ChatFlooder, 1);
    add(o.spawnFlooder, Kind::SpawnFlooder, 1);
    add(o.unknownFlooder, Kind::UnknownFlooder, 1);
    add(o.reloginFlooder, Kind::ReloginFlooder, 1);
    add(o.preloginFlooder, Kind::PreloginFlooder, 1);
    add(o.positionBurst > 0, Kind::PositionBurst, 1);
    add(o.blockChanger > 0, Kind::BlockChanger, 1);
    add(true, Kind::PingFlooder, o.pingFlooders);
    add(true, Kind::LevelHoarder, o.levelHoarders);
    add(true, Kind::Alternator, o.levelAlternators);
    add(o.limitedReader > 0, Kind::LimitedReader, 1);
    add(true, Kind::SlowReader, o.slowReaders);
    add(true, Kind::LabPlayer, o.lab);
    add(true, Kind::CarrierPlayer, o.carrierPlayers);
    add(true, Kind::Phone, o.phones);
    add(true, Kind::BlockFlooder, o.blockFlooders);
    add(true, Kind::PacedChatter, o.pacedChatters);
    add(o.talker, Kind::Talker, 1);
    while (static_cast<int>(kinds.size()) < o.clients) kinds.push_back(Kind::Player);
    // The clients that arrive during the play come last: the ones before
    // them connect in turn before the join, each when the one before it is
    // in.
    add(true, Kind::Joiner, static_cast<int>(o.joiners.size()));
    add(!o.reconnectFlooder.empty(), Kind::ReconnectFlooder, kClientsPerAddress);

    // For example, at 50 Hz the period is 20'000'000 ns. Over 30 s, `maxSeq` is ceil(1500) + 1 =
    // 1501, which is the number of send-time slots each measuring client gets.
    run.periodNs = static_cast<int64_t>(1e9 / o.rate);
    run.maxSeq = static_cast<int>(std::ceil(o.rate * o.seconds)) + 1;
    // A fixed seed gives the same send phases on every run. The draws are taken only for players
    // and the limited reader, in client order, so that order fixes which client gets which phase.
    std::mt19937_64 random(o.seed);
    std::uniform_int_distribution<int64_t> phase(0, run.periodNs - 1);
    std::vector<int> ofKind(kKindCount, 0);
    // All the reconnect flooder's connections share this one counter, which their roles are given
    // when each is made.
    const auto flooderNames = std::make_shared<int>(0);
    int pooled = 0, ownAddresses = 0;
    AddressSlot lastSlot;
    const uint32_t pooledBase = link ? kLinkPooled : kLoopbackPooled;
    const uint32_t ownBase = link ? kLinkOwn : kLoopbackOwn;
    // Counted before the loop, because spreading over the link's addresses needs the total number
    // of pooled clients.
    const int pooledClients = static_cast<int>(std::count_if(kinds.begin(), kinds.end(), [&](Kind kind) {
        return ownAddressOf(kind, 0, o).group < 0;
    }));
    for (int i = 0; i < static_cast<int>(kinds.size()); ++i) {
        auto client = std::make_unique<Client>();
        client->index = i;
        client->kind = kinds[static_cast<std::size_t>(i)];
        client->ordinal = ofKind[static_cast<std::size_t>(client->kind)]++;
        client->name = nameOf(client->kind, i, client->ordinal);
        // Clients with a source address of their own, which no measuring
        // player shares: what the server does to one address touches them
        // alone.
        const AddressSlot slot = ownAddressOf(client->kind, client->ordinal, o);
        if (slot.group < 0) {
            // On a link with `linkAddresses` set, pooled clients are spread in proportion. For
            // example, 100 clients over 8 addresses put client 13 on number 13*8/100 = 1.
            // Otherwise each `kClientsPerAddress` clients in a row share one address.
            const int number = link && o.linkAddresses > 0 ? pooled * o.linkAddresses / pooledClients
                                                           : pooled / kClientsPerAddress;
            ++pooled;
            client->source = htonl(pooledBase + static_cast<uint32_t>(number));
        } else {
            // Clients of one group are next to each other in `kinds`, so comparing with the
            // previous slot alone is enough to give each distinct slot one address.
            if (slot.group != lastSlot.group || slot.number != lastSlot.number) ++ownAddresses;
            lastSlot = slot;
            client->source = htonl(ownBase + static_cast<uint32_t>(ownAddresses));
        }
        switch (client->kind) {
            case Kind::Player:
            case Kind::LimitedReader: {
                const int64_t phaseNs = phase(random);
                if (client->kind == Kind::Player) {
                    client->role = std::make_unique<Player>(phaseNs);
                } else {
                    client->role = std::make_unique<LimitedReader>(phaseNs, o.limitedReader);
                }
                // One atomic send time per sequence number, for the measuring clients only.
                client->sendNs = std::make_unique<std::atomic<int64_t>[]>(static_cast<std::size_t>(run.maxSeq));
                break;
            }
            case Kind::NeverReader: client->role = std::make_unique<NeverReader>(); break;
            case Kind::Trickler: client->role = std::make_unique<Trickler>(); break;
            case Kind::Flooder: client->role = std::make_unique<LevelFlooder>(); break;
            case Kind::SlowReader: client->role = std::make_unique<SlowReader>(); break;
            case Kind::PositionBurst: client->role = std::make_unique<PositionBurst>(); break;
            case Kind::Alternator: client->role = std::make_unique<LevelAlternator>(); break;
            case Kind::BlockChanger: client->role = std::make_unique<BlockChanger>(); break;
            case Kind::LevelHoarder: client->role = std::make_unique<LevelHoarder>(o.hoarderRead); break;
            case Kind::Joiner: {
                const Arrival& arrival = o.joiners[static_cast<std::size_t>(client->ordinal)];
                client->role = std::make_unique<Joiner>(arrival.rate, seconds(arrival.start));
                break;
            }
            case Kind::ReconnectFlooder:
                client->role = std::make_unique<ReconnectFlooder>(o.reconnectFlooder, flooderNames);
                // Each connection of the reconnect flooder gets `reusePorts` set. All of them
                // share one address.
                client->connection.reusePorts = true;
                break;
            case Kind::LabPlayer:
                client->role = std::make_unique<LabPlayer>(seconds(o.retry), seconds(o.labReset));
                break;
            case Kind::CarrierPlayer: client->role = std::make_unique<CarrierPlayer>(); break;
            case Kind::PacedChatter:
                client->role = std::make_unique<PacedChatter>(
                    o.pacedChatBytes, static_cast<double>(client->ordinal) / static_cast<double>(o.pacedChatters));
                break;
            case Kind::Talker: client->role = std::make_unique<Talker>(o.talkerBytes); break;
            case Kind::Phone:
                client->role = std::make_unique<Phone>(seconds(o.retry), seconds(o.phoneStayMin),
                                                       seconds(o.phoneStayMax), o.seed * 7919 + i);
                break;
            case Kind::PositionFlooder:
            case Kind::ChatFlooder:
            case Kind::SpawnFlooder:
            case Kind::UnknownFlooder:
            case Kind::ReloginFlooder:
            case Kind::PreloginFlooder:
            case Kind::PingFlooder:
            case Kind::BlockFlooder:
                client->role = std::make_unique<PacketFlooder>(client->kind);
                break;
        }
        // A real slow link keeps few bytes in flight, while over loopback the
        // kernel would buffer megabytes for the client that the server cannot
        // see: the receive buffer of a joiner or hoarder on a narrow link
        // holds a quarter second of its rate. The limited reader keeps the
        // system's, so that its figures stay comparable with the ones its
        // manual records.
        const double readRate = client->kind == Kind::Joiner         ? client->as<Joiner>()->rate
                                : client->kind == Kind::LevelHoarder ? o.hoarderRead
                                                                     : 0;
        if (readRate > 0) client->connection.receiveBuffer = receiveBufferFor(readRate);
        // The run keeps the chat flooder's line prefix and the spawn flooder's join line, built
        // from their names.
        if (client->kind == Kind::ChatFlooder) run.chatFloodPrefix = client->name + ": ";
        if (client->kind == Kind::SpawnFlooder) run.spawnJoinLine = joinLineOf(client->name);
        run.clients.push_back(std::move(client));
    }
}

// The client threads: the ordinary ones share the players round the clock;
// every flooder and the position burst get one of their own; the level
// alternators one together, and so do the joiners, the level hoarders, the
// block changer and the reconnect flooder's connections, each kind its own.
// Fills run.workerOf and run.wakeFds.
std::vector<std::unique_ptr<Worker>> Bench::makeWorkers() {
    // Workers 0 to `threads`-1 are the ordinary ones. Dedicated ones are appended after them as
    // clients need them. Ordinary clients go round-robin: with 4 threads, the sixth ordinary
    // client goes to worker 5 % 4 = 1.
    const Options& o = run.options;
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < o.threads; ++i) workers.push_back(std::make_unique<Worker>(run, i, false));
    // The kinds whose clients share one thread of their own: its number.
    std::vector<int> shared(kKindCount, -1);
    int ordinary = 0;
    for (auto& client : run.clients) {
        int number;
        const Thread thread = client->role->thread();
        int& sharedNumber = shared[static_cast<std::size_t>(client->kind)];
        // A kind with a shared thread creates its worker at its first client and records the
        // number in `shared`. Later clients of that kind reuse it.
        if (thread == Thread::Own || (thread == Thread::Shared && sharedNumber < 0)) {
            number = static_cast<int>(workers.size());
            workers.push_back(std::make_unique<Worker>(run, number, true));
            if (thread == Thread::Shared) sharedNumber = number;
        } else if (thread == Thread::Shared) {
            number = sharedNumber;
        } else {
            number = ordinary++ % o.threads;
        }
        // `workerOf` is pushed in client order, so its index is the client index.
        run.workerOf.push_back(number);
        workers[static_cast<std::size_t>(number)]->adopt(client.get());
    }
    for (auto& worker : workers) run.wakeFds.push_back(worker->wakeFd());
    return workers;
}

bool Bench::addLinkAddresses() {
    std::vector<in_addr_t> added;
    // Clients that share a source address give it once: an address already in `added` is skipped.
    for (const auto& client : run.clients) {
        if (std::find(added.begin(), added.end(), client->source) != added.end()) continue;
        std::string error;
        if (!link->addClientAddress(client->source, error)) {
            std::printf("the link's addresses: %s\n", error.c_str());
            return false;
        }
        added.push_back(client->source);
    }
    return true;
}

// The down and up times count from the play start and from the moment it went down. With
// `linkDownFor` at 0 or below, the link stays down until the end. `linkDownNs` is set even when
// `setDown` failed.
void Bench::takeLinkDown() {
    const Options& options = run.options;
    std::string error;
    waitUntil(run.playStartNs + seconds(options.linkDownAt));
    if (!link->setDown(true, error)) std::printf("the link did not go down: %s\n", error.c_str());
    run.linkDownNs = nowNs();
    if (options.linkDownFor > 0) {
        waitUntil(run.linkDownNs + seconds(options.linkDownFor));
        if (!link->setDown(false, error)) std::printf("the link did not come up again: %s\n", error.c_str());
        run.linkUpNs = nowNs();
    }
    waitUntil(run.endNs);
}

// Every logged-in client that should get the level and spawn has done so or
// is gone.
bool Bench::joinDone() const {
    // A client that does not join, never logged in, or is already gone does not hold the join up.
    // The first one still without a spawn makes the result false.
    for (const auto& client : run.clients) {
        if (!client->role->joins()) continue;
        if (client->loggedInNs.load() == 0 || client->goneNs.load() != 0) continue;
        if (client->spawnNs.load() == 0) return false;
    }
    return true;
}

template <class Condition>
bool Bench::waitFor(Condition done, int64_t since) {
    // The time-out counts from `since`, not from the call. The server's death ends the wait only
    // for a server started here. Each round polls the log and then sleeps 10 ms.
    const int64_t deadline = since + static_cast<int64_t>(run.options.timeout * 1e9);
    while (!done()) {
        if (nowNs() >= deadline) return false;
        if (!run.options.server.empty() && !server.alive()) return false;
        log.poll();
        sleepNs(10'000'000);
    }
    return true;
}

// Sleeps at most 20 ms at a time, so the log is polled at least that often, and the last sleep
// ends near `when`. There is no time-out.
void Bench::waitUntil(int64_t when) {
    while (nowNs() < when) {
        log.poll();
        sleepNs(std::min<int64_t>(when - nowNs(), 20'000'000));
    }
}

}  // namespace relay_load
