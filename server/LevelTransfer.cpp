// The level transfer: the gzip stream of the block array, and the answers to
// the level and spawn requests.

#include <zlib.h>

#include <array>

#include "network/Network.h"
#include "common/Logger.h"
#include "common/Protocol.h"
#include "server/Server.h"
#include "world/Level.h"

namespace {

void appendLittleEndian32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

}  // namespace

std::vector<uint8_t> gzipCompress(const std::vector<uint8_t>& data) {
    if (data.empty()) return {};

    z_stream stream{};
    // Window bits -15: a raw deflate stream; the gzip header and trailer are
    // written here.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        Logger::log(Logger::ERROR, "Failed to init raw deflate");
        return {};
    }

    // The fixed gzip header: deflate, no flags, no time, Unix.
    std::vector<uint8_t> result = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03};
    result.reserve(data.size() + 128);

    // The whole input in one piece; callers' arrays hold fewer than 2^31
    // bytes (a level's cell count is a signed 32-bit number).
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    std::array<uint8_t, 32768> area;
    int status;
    do {
        stream.next_out = area.data();
        stream.avail_out = static_cast<uInt>(area.size());
        status = deflate(&stream, Z_FINISH);
        const size_t produced = area.size() - stream.avail_out;
        result.insert(result.end(), area.begin(), area.begin() + produced);
    } while (status == Z_OK);
    deflateEnd(&stream);

    appendLittleEndian32(result, static_cast<uint32_t>(crc32_z(0L, data.data(), data.size())));
    appendLittleEndian32(result, static_cast<uint32_t>(data.size()));
    return result;
}

void Server::handleRequestLevel(int clientId) {
    Logger::log(Logger::INFO, "Compressing level data...\n");
    const std::vector<uint8_t> compressed = gzipCompress(level->getBlocks());
    network->sendPacket(clientId, Protocol::buildLevelData(level->width, level->depth, level->height, compressed));
    Logger::logf(Logger::INFO, "Sent level data (%d bytes compressed)\n", static_cast<int>(compressed.size()));
    // From here on the player takes part in every broadcast.
    if (const std::shared_ptr<Player>& player = players[clientId]) player->levelSent = true;
}

void Server::handleRequestSpawn(int clientId) {
    network->sendPacket(clientId,
                        Protocol::buildSpawnPosition(level->spawnX, level->spawnY, level->spawnZ, level->spawnRot));
    broadcast(Protocol::buildChatMessage("&e" + getClientUsername(clientId) + " joined the game"));
}

void Server::updateSpawnPosition() {
    std::lock_guard<std::recursive_mutex> lock(stateMutex);
    for (const std::shared_ptr<Player>& player : players) {
        if (player && player->levelSent) handleRequestSpawn(player->id);
    }
}
