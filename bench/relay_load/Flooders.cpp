#include "bench/relay_load/Flooders.h"

#include <algorithm>

#include "bench/relay_load/Clock.h"
#include "bench/relay_load/LevelChangers.h"
#include "bench/relay_load/Players.h"
#include "bench/relay_load/Report.h"
#include "bench/relay_load/Text.h"
#include "bench/relay_load/Worker.h"

namespace relay_load {

namespace {

// A flooder queues this much at a time; below it, the next batch joins.
constexpr std::size_t kFloodBatchBytes = 64 * 1024;
// Batches one writable event may take before the thread looks at its other
// sockets (and the flooder at what it receives).
constexpr int kPumpRounds = 16;
const std::vector<uint8_t> kPingPayload = {'p', 'g'};

enum : int { kStartDue };

}  // namespace

// ---- the flood ----

void Flood::begin(Worker& worker, Client& client, const std::vector<uint8_t>& cycle, std::size_t framesPerCycle) {
    const std::size_t cycles = std::max<std::size_t>(1, kFloodBatchBytes / cycle.size());
    batch.clear();
    for (std::size_t i = 0; i < cycles; ++i) batch.insert(batch.end(), cycle.begin(), cycle.end());
    framesPerBatch = static_cast<int>(cycles * framesPerCycle);
    startNs = nowNs();
    bytesAtStart = client.connection.bytesOut;
    pump(worker, client);
}

void Flood::pump(Worker& worker, Client& client) {
    Connection& connection = client.connection;
    if (waitingSinceNs != 0) {
        waitedNs += nowNs() - waitingSinceNs;
        waitingSinceNs = 0;
    }
    for (int round = 0; round < kPumpRounds && connection.link != Link::Gone; ++round) {
        if (connection.out.empty() && !refill(worker, client)) return;
        worker.flush(client);
        if (!connection.out.empty()) break;  // the socket is full
    }
    if (connection.link == Link::Gone) return;
    if (connection.out.empty() && refill(worker, client)) worker.updateInterest(client);
    if (!connection.out.empty()) waitingSinceNs = nowNs();
}

bool Flood::refill(Worker& worker, Client& client) {
    if (batch.empty() || endNs != 0) return false;
    const int64_t now = nowNs();
    if (now >= worker.run.sendEndNs || !client.connection.sendFailure.empty()) {
        endNs = now;
        return false;
    }
    client.connection.out.insert(client.connection.out.end(), batch.begin(), batch.end());
    return true;
}

uint64_t Flood::frames(const Client& client) const {
    if (batch.empty()) return 0;
    return (client.connection.bytesOut - bytesAtStart) * static_cast<uint64_t>(framesPerBatch) / batch.size();
}

double Flood::seconds(const Run& run, const Client& client) const {
    int64_t end = endNs != 0 ? endNs : run.sendEndNs;
    if (client.goneNs.load() != 0) end = std::min(end, client.goneNs.load());
    return std::max<int64_t>(end - startNs, 1) / 1e9;
}

std::string Flood::text(const Report& report, const Client& client, const std::string& what) const {
    const uint64_t sentFrames = frames(client);
    const double span = seconds(report.run, client);
    const int64_t end = startNs + static_cast<int64_t>(span * 1e9);
    const int64_t waited = waitedNs + (waitingSinceNs != 0 ? std::max<int64_t>(end - waitingSinceNs, 0) : 0);
    return format("sent %llu %s from %s (%.0f a second, %.1f MiB/s; it waited for its socket %.0f %% of that time)",
                  static_cast<unsigned long long>(sentFrames), what.c_str(), report.at(startNs).c_str(),
                  static_cast<double>(sentFrames) / span,
                  static_cast<double>(client.connection.bytesOut - bytesAtStart) / span / 1048576.0,
                  100.0 * static_cast<double>(waited) / 1e9 / span);
}

std::string floodEntryText(const Report& report, const Client& client) {
    if (!client.role->logsIn()) return "upgraded, never logged in; ";
    if (client.role->joins()) return format("joined (level at %s); ", report.at(client.levelNs.load()).c_str());
    return format("logged in at %s; ", report.at(client.loggedInNs.load()).c_str());
}

// ---- the packet flooders ----

bool PacketFlooder::joins() const {
    return kind == Kind::PositionFlooder || kind == Kind::ChatFlooder || kind == Kind::SpawnFlooder ||
           kind == Kind::BlockFlooder;
}

void PacketFlooder::join(Worker& worker, Client& client, int64_t now) {
    // The others have no part in the join.
    if (joins()) Role::join(worker, client, now);
}

// It begins with the measuring players' first positions.
void PacketFlooder::play(Worker& worker, Client& client) { worker.at(worker.run.playStartNs, client, kStartDue); }

void PacketFlooder::timer(Worker& worker, Client& client, int what, int64_t, int) {
    if (what != kStartDue) return;
    std::vector<uint8_t> cycle;
    std::size_t framesPerCycle = 1;
    if (kind == Kind::PingFlooder) {
        appendFrame(cycle, kPingPayload, worker.mask(), kOpcodePing);
    } else {
        const std::vector<std::vector<uint8_t>> repeated = packets(worker.run, client);
        if (repeated.empty()) return;
        for (const auto& packet : repeated) appendFrame(cycle, packet, worker.mask());
        framesPerCycle = repeated.size();
    }
    flood.begin(worker, client, cycle, framesPerCycle);
}

void PacketFlooder::writable(Worker& worker, Client& client) {
    if (flood.startNs != 0) {
        flood.pump(worker, client);
    } else {
        worker.flush(client);
    }
}

std::vector<std::vector<uint8_t>> PacketFlooder::packets(const Run& run, const Client& client) const {
    switch (kind) {
        case Kind::BlockFlooder: {
            const int width = run.levelWidth.load(), depth = run.levelDepth.load();
            if (width <= 0 || depth <= 0) return {};
            const int y = blockFloodY(run), z = (2 * client.ordinal) % depth;
            // Four kinds of block in turn on each cell: a server that lets
            // only some changes through picks them wherever its reads of
            // the flood happen to begin, and three picks in four find their
            // cell holding another kind, so they change the level.
            // (Rock placed and cleared in turn would let the picks fall on
            // the placings alone, in step with the reads, and change
            // nothing once the row is rock.)
            static const uint8_t kinds[] = {kRock, kCobblestone, kWood, kGlass};
            std::vector<std::vector<uint8_t>> changes;
            for (int x = 0; x < width; ++x) {
                for (uint8_t kind : kinds) changes.push_back(blockChangePacket(x, y, z, kind, 1));
            }
            // One change more makes the cycle an odd number of bytes (its
            // frames are 21 bytes each). The server reads in power-of-two
            // chunks; a cycle of 2,048 frames shares 2,048 with them, so
            // their starts, where the picks fall, would come back to only
            // 21 places of it, each always carrying the same kind, and the
            // row would soon hold what those places set.
            if (changes.size() % 2 == 0) changes.push_back(blockChangePacket(0, y, z, kinds[0], 1));
            return changes;
        }
        case Kind::PositionFlooder: return {hostilePosition(client.index)};
        case Kind::ChatFlooder: return {chatPacket(std::string(kChatFloodBytes, 'a'))};
        case Kind::SpawnFlooder: return {{kRequestSpawn}};
        case Kind::UnknownFlooder: return {{kUnknownId}};
        case Kind::ReloginFlooder: return {loginPacket(client.name)};
        case Kind::PreloginFlooder:
            // Every handled packet but LOGIN, which a connection without a
            // login must not get through, and two ids nothing handles.
            return {hostilePosition(client.index), blockChangePacket(1, 1, 1, kRock, 1), chatPacket("hello"),
                    {kRequestSpawn}, {kRequestLevel}, {kUnknownId}, {kOtherUnknownId}};
        default: return {};
    }
}

std::string PacketFlooder::packetsText() const {
    switch (kind) {
        case Kind::PositionFlooder: return "POSITION";
        case Kind::ChatFlooder: return format("CHAT of %zu bytes", kChatFloodBytes);
        case Kind::SpawnFlooder: return "REQUEST_SPAWN";
        case Kind::UnknownFlooder: return format("packets of id 0x%02X", kUnknownId);
        case Kind::ReloginFlooder: return "more LOGIN";
        case Kind::PingFlooder: return format("WebSocket pings of %zu bytes", kPingPayload.size());
        case Kind::BlockFlooder: return "BLOCK_CHANGE";
        case Kind::PreloginFlooder:
            return "packets (POSITION, BLOCK_CHANGE, CHAT, REQUEST_SPAWN, REQUEST_LEVEL, ids 0x03 and 0xFF in turn)";
        default: return "";
    }
}

std::string PacketFlooder::describe(const Report& report, const Client& client) const {
    std::string text = floodEntryText(report, client) + flood.text(report, client, packetsText()) + "; " +
                       report.receivedText(client);
    if (kind == Kind::PingFlooder) {
        text += format(", %llu pongs among it", static_cast<unsigned long long>(client.connection.pongs));
    }
    return text;
}

// ---- the position burst ----

void PositionBurst::play(Worker& worker, Client& client) { worker.at(worker.run.playStartNs, client, kStartDue); }

// All the burst in one write, as far as the socket takes it; the rest as it
// becomes writable.
void PositionBurst::timer(Worker& worker, Client& client, int what, int64_t, int) {
    if (what != kStartDue) return;
    std::vector<uint8_t> frame;
    appendFrame(frame, hostilePosition(client.index), worker.mask());
    const std::size_t count = static_cast<std::size_t>(worker.run.options.positionBurst);
    std::vector<uint8_t>& out = client.connection.out;
    out.reserve(out.size() + frame.size() * count);
    for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), frame.begin(), frame.end());
    startNs = nowNs();
    bytesAtStart = client.connection.bytesOut;
    worker.flush(client);
    noteWritten(client);
}

void PositionBurst::writable(Worker& worker, Client& client) {
    worker.flush(client);
    noteWritten(client);
}

void PositionBurst::noteWritten(const Client& client) {
    const Connection& connection = client.connection;
    if (startNs != 0 && writtenNs == 0 && connection.out.empty() &&
        connection.sendFailure.empty()) {
        writtenNs = nowNs();
    }
}

std::string PositionBurst::describe(const Report& report, const Client& client) const {
    const Connection& connection = client.connection;
    const uint64_t burstBytes = connection.bytesOut - bytesAtStart;
    std::string text = format("joined (level at %s); queued %d POSITION (%.1f MiB) at %s, ",
                              report.at(client.levelNs.load()).c_str(), report.run.options.positionBurst,
                              static_cast<double>(connection.out.size() + burstBytes - connection.outSent) / 1048576.0,
                              report.at(startNs).c_str());
    text += writtenNs != 0 ? format("its socket took the last byte at %s", report.at(writtenNs).c_str())
                           : format("its socket had taken %.1f MiB by the end", burstBytes / 1048576.0);
    return text + "; " + report.receivedText(client);
}

}  // namespace relay_load
