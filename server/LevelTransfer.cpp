// The level transfer: the answers to the level and spawn requests.
//
// A REQUEST_LEVEL costs the server loop little. The LEVEL_DATA frame (the
// "image") of one version of the level is made at most once, compressed on
// the compression pool from a copy of the block array, and reused by every
// request until the level changes. A requester gets:
//   - the current image at once, when the level still has its version;
//   - else a place reserved in its outgoing queue for the image under way,
//     when that image shows the level as it is now (the same version), or
//     for a new image begun now; later block updates queue behind that
//     place, so the player receives exactly the changes after the state its
//     LEVEL_DATA shows, in order;
//   - else, when an image under way shows an older state, its request waits
//     (its reading paused) until that image is done, and is then served by a
//     new image. So at most one image is made at a time, and a client that
//     asks again and again while others build costs one image per
//     compression, not one per request.
// In each case the player counts as having the level from the moment its
// place is fixed: `levelSent` is set then, and the log lines are as before.

#include "common/Logger.h"
#include "common/Protocol.h"
#include "network/Network.h"
#include "server/ParallelGzip.h"
#include "server/Server.h"
#include "server/WorkerPool.h"
#include "world/Level.h"

void Server::handleRequestLevel(int clientId) {
    Logger::log(Logger::INFO, "Compressing level data...\n");
    const std::shared_ptr<Player> player = players[clientId];
    if (imageJob && imageJob->version != level->version()) {
        deferredLevelRequests.push_back(player);
        network->pauseReading(clientId);
        return;
    }
    attachToLevelImage(player);
}

void Server::attachToLevelImage(const std::shared_ptr<Player>& player) {
    if (levelImage.frame && levelImage.version == level->version()) {
        network->sendFrame(player->id, levelImage.frame);
        Logger::logf(Logger::INFO, "Sent level data (%d bytes compressed)\n", levelImage.compressedSize);
    } else {
        if (!imageJob) startLevelImage();
        // A connection that has already failed holds no place; the player
        // counts as having the level all the same, as after a failed send.
        imageJob->reservations.push_back(network->reserveFrame(player->id));
    }
    // From here on the player takes part in every broadcast.
    player->levelSent = true;
}

void Server::startLevelImage() {
    // The copy is the only work on the server loop: a few milliseconds for
    // the 16 MiB level, against about 0.2 s to compress it.
    auto blocks = std::make_shared<const std::vector<uint8_t>>(level->getBlocks());
    const int width = level->width;
    const int depth = level->depth;
    const int height = level->height;
    imageJob = ImageJob{level->version(), {}};
    // The pool itself, not the member: stop empties the member before the
    // pool's destructor lets a task that is under way finish.
    WorkerPool* pool = compressionPool.get();
    pool->submit([this, pool, blocks, width, depth, height] {
        if (!running) return;
        std::vector<uint8_t> compressed;
        try {
            compressed = gzipCompressParallel(blocks->data(), blocks->size(), *pool);
        } catch (const std::exception& e) {
            // Like a compressor that cannot be set up: an empty stream.
            Logger::logf(Logger::ERROR, "Level compression failed: %s\n", e.what());
        }
        Network::SharedFrame frame =
            Network::encodeFrame(Protocol::buildLevelData(width, depth, height, compressed));
        const int size = static_cast<int>(compressed.size());
        post([this, frame = std::move(frame), size]() REQUIRES(stateMutex) { finishLevelImage(frame, size); });
    });
}

void Server::finishLevelImage(Network::SharedFrame frame, int compressedSize) {
    const ImageJob job = std::move(*imageJob);
    imageJob.reset();
    // A failed compression gives its requesters the empty stream, but is not
    // kept: the next request tries again.
    if (compressedSize > 0) levelImage = LevelImage{job.version, frame, compressedSize};
    for (const std::shared_ptr<Network::Reservation>& reservation : job.reservations) {
        if (reservation) network->fillReserved(reservation, frame);
        Logger::logf(Logger::INFO, "Sent level data (%d bytes compressed)\n", compressedSize);
    }

    std::vector<std::shared_ptr<Player>> waiting;
    waiting.swap(deferredLevelRequests);
    for (const std::shared_ptr<Player>& player : waiting) {
        // The player may have left, and the slot may hold someone else now.
        if (players[player->id] != player) continue;
        network->resumeReading(player->id);
        attachToLevelImage(player);
    }
}

void Server::handleRequestSpawn(int clientId) {
    network->sendPacket(clientId,
                        Protocol::buildSpawnPosition(level->spawnX, level->spawnY, level->spawnZ, level->spawnRot));
    broadcast(Protocol::buildChatMessage("&e" + getClientUsername(clientId) + " joined the game"));
}

void Server::updateSpawnPosition() {
    for (const std::shared_ptr<Player>& player : players) {
        if (player && player->levelSent) handleRequestSpawn(player->id);
    }
}
