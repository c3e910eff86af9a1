// The level transfer: the answers to the level and spawn requests.
//
// A REQUEST_LEVEL costs the server loop little. The LEVEL_DATA frame (the
// "image") of one version of the level is made at most once, compressed on
// the compression pool from a copy of the block array, and reused by every
// request until the level changes. A new image is begun at most once per
// Server::kLevelImageIntervalNanos, for all clients together. A requester
// gets:
//   - the current image at once, when the level still has its version;
//   - else a place reserved in its outgoing queue for the image under way,
//     when that image shows the level as it is now (the same version), or
//     for a new image begun now, when none is under way and the last began
//     an interval ago or more; later block updates queue behind that place,
//     so the player receives exactly the changes after the state its
//     LEVEL_DATA shows, in order;
//   - else its request waits (its reading paused), behind those that
//     already wait, until it can have one of these places: when the image
//     under way, which shows an older state, is done, or when the interval
//     has passed (the server loop looks at every pass). So at most one
//     image is made at a time and at most one a second, and clients that
//     take turns at changing the level and asking for it cost one image a
//     second, not one per request.
// An image stays alive while a queue still holds it, so a slow reader keeps
// a whole level in memory; Server::kMaxLiveImages caps how many are alive at
// once, and a new image that would pass the cap ends the connections still
// holding the oldest (LiveImages).
// In each case the player counts as having the level from the moment its
// place is fixed: `levelSent` is set then, and the log lines are as before
// (within the client's log budget).

#include "common/Logger.h"
#include "common/Protocol.h"
#include "network/Network.h"
#include "server/ParallelGzip.h"
#include "server/Server.h"
#include "server/WorkerPool.h"
#include "world/Level.h"

void Server::handleRequestLevel(int clientId) {
    if (mayLogAbout(clientId)) Logger::log(Logger::INFO, "Compressing level data...\n");
    const std::shared_ptr<Player> player = slots[clientId].player;
    if (!levelImageAvailable(budgetNow())) {
        deferredLevelRequests.push_back(player);
        network->pauseReading(clientId);
        return;
    }
    // Those who waited go first; they may wait no longer.
    serveWaitingLevelRequests();
    attachToLevelImage(player);
}

bool Server::levelImageAvailable(int64_t nowNanos) {
    if (levelImage.frame && levelImage.version == level->version()) return true;
    if (imageJob) return imageJob->version == level->version();
    return !lastImageStart || nowNanos - *lastImageStart >= kLevelImageIntervalNanos;
}

void Server::serveWaitingLevelRequests() {
    if (deferredLevelRequests.empty() || !levelImageAvailable(budgetNow())) return;
    std::vector<std::shared_ptr<Player>> waiting;
    waiting.swap(deferredLevelRequests);
    // The first may begin an image of the level as it is; the rest hold
    // their places behind it.
    for (const std::shared_ptr<Player>& player : waiting) {
        // The player may have left, and the slot may hold someone else now.
        if (slots[player->id].player != player) continue;
        network->resumeReading(player->id);
        attachToLevelImage(player);
    }
}

void Server::attachToLevelImage(const std::shared_ptr<Player>& player) {
    if (levelImage.frame && levelImage.version == level->version()) {
        network->sendLevelImage(player->id, levelImage.frame);
        if (mayLogAbout(player->id)) {
            Logger::logf(Logger::INFO, "Sent level data (%d bytes compressed)\n", levelImage.compressedSize);
        }
    } else {
        if (!imageJob) startLevelImage();
        // A connection that has already failed holds no place; the player
        // counts as having the level all the same, as after a failed send.
        imageJob->places.push_back({player->id, network->reserveLevelImage(player->id)});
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
    // Images that slow readers still hold cost a whole level each; past the
    // cap, the oldest go with the connections that hold them.
    for (const Network::SharedFrame& old : liveImages.makeRoom()) network->endConnectionsHolding(old);
    imageJob = ImageJob{level->version(), {}};
    lastImageStart = budgetNow();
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
        post([this, frame = std::move(frame), size]() REQUIRES(stateOwner) { finishLevelImage(frame, size); });
    });
}

void Server::finishLevelImage(Network::SharedFrame frame, int compressedSize) {
    const ImageJob job = std::move(*imageJob);
    imageJob.reset();
    // A failed compression gives its requesters the empty stream, but is not
    // kept: the next request tries again.
    if (compressedSize > 0) levelImage = LevelImage{job.version, frame, compressedSize};
    liveImages.add(frame);
    for (const ImagePlace& place : job.places) {
        if (place.reservation) network->fillLevelImage(place.reservation, frame);
        if (mayLogAbout(place.clientId)) {
            Logger::logf(Logger::INFO, "Sent level data (%d bytes compressed)\n", compressedSize);
        }
    }
    // Those that waited for this image to be done; those that wait for the
    // interval are served by a later pass of the server loop.
    serveWaitingLevelRequests();
}

void Server::handleRequestSpawn(int clientId) {
    network->sendPacket(clientId,
                        Protocol::buildSpawnPosition(level->spawnX, level->spawnY, level->spawnZ, level->spawnRot));
    broadcast(Protocol::buildChatMessage("&e" + getClientUsername(clientId) + " joined the game"));
}

void Server::updateSpawnPosition() {
    for (const Slot& slot : slots) {
        if (slot.player && slot.player->levelSent) handleRequestSpawn(slot.player->id);
    }
}
