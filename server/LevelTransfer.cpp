// The level transfer: the answers to the level and spawn requests.
//
// A joiner is served at once, as a replica is served a snapshot and then
// the replication backlog behind it: it gets the newest LEVEL_DATA frame
// (the "image"), then the BLOCK_UPDATE frames of every change made since
// that image (the backlog, BlockBacklog), then live play; applying them in
// order, the client ends with the level as it is, the same as from an image
// made that moment. Nobody waits for an image to be made, save the first
// joiners while the very first one is compressed.
//
// Images cost about 0.4 core-seconds each for the 512 x 512 x 64 level and
// are compressed on the compression pool from a copy of the block array. A
// new one is begun only when it is worth it, at most once per
// Server::kLevelImageIntervalNanos: when the backlog behind the newest has
// grown to a quarter of its size (Server::kMinBacklogForImage at least),
// or when there is none that can be served. So clients that take turns at
// changing a block and asking for the level cost no images at all.
//
// Each answer sends the whole level, so a connection's level requests have a
// budget (ConnectionShare); one beyond it waits its turn, its reading
// paused.
//
// An image stays alive while a queue still holds it, and a slow reader may
// hold one for up to Network::kLevelTakeMs; Server::kMaxLiveImages caps how
// many are alive at once (LiveImages). Nobody is ended for that cap: while
// it is reached no image is begun, and joiners get the newest with a longer
// backlog. That backlog is capped in turn (Server::kMaxBacklogBytes): past
// it the newest image is served no more, and joiners wait, their reading
// paused, for the next image, which comes once an older one is sent or its
// holder has been ended for its own slowness.
//
// A player counts as having the level from the moment its level is queued:
// `levelSent` is set then, and the log lines are written then (within the
// log budget of its address).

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
    const int64_t now = budgetNow();
    if (!levelServable() || !slots[clientId].share.levels.tryTake(1, now)) {
        deferredLevelRequests.push_back(player);
        network->pauseReading(clientId);
        maybeStartLevelImage(now);
        return;
    }
    sendLevelTo(player, levelImage.frame, levelImage.compressedSize, backlog.slices());
}

bool Server::levelServable() const {
    return levelImage.frame && backlogComplete && backlog.bytes() <= kMaxBacklogBytes;
}

bool Server::recordingBacklog() const { return imageJob ? imageJob->complete : backlogComplete; }

void Server::sendLevelTo(const std::shared_ptr<Player>& player, const Network::SharedFrame& frame,
                         int compressedSize, const std::vector<Network::Slice>& slices) {
    network->sendLevel(player->id, frame, slices);
    if (mayLogAbout(player->id)) {
        Logger::logf(Logger::INFO, "Sent level data (%d bytes compressed)\n", compressedSize);
    }
    // From here on the player takes part in every broadcast.
    player->levelSent = true;
}

void Server::serveWaitingLevelRequests() {
    if (deferredLevelRequests.empty() || !levelServable()) return;
    const int64_t now = budgetNow();
    // Each waits for its connection's turn; those whose turn has come go,
    // and the others stay in their order.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < deferredLevelRequests.size(); ++i) {
        const std::shared_ptr<Player> player = deferredLevelRequests[i];
        // The player may have left, and the slot may hold someone else now.
        if (slots[player->id].player != player) continue;
        if (!slots[player->id].share.levels.tryTake(1, now)) {
            deferredLevelRequests[kept++] = player;
            continue;
        }
        network->resumeReading(player->id);
        sendLevelTo(player, levelImage.frame, levelImage.compressedSize, backlog.slices());
    }
    deferredLevelRequests.resize(kept);
}

void Server::maybeStartLevelImage(int64_t nowNanos) {
    if (imageJob) return;
    if (lastImageStart && nowNanos - *lastImageStart < kLevelImageIntervalNanos) return;
    // Without an image, the first is begun at once; after a compression
    // that failed, only when someone asks.
    const bool worthIt =
        levelImage.frame ? !backlogComplete ||
                               backlog.bytes() >= std::max(kMinBacklogForImage, levelImage.frame->size() / 4)
                         : !lastImageStart || !deferredLevelRequests.empty();
    if (!worthIt || !liveImages.hasRoom()) return;
    startLevelImage();
}

void Server::startLevelImage() {
    // The copy is the only work on the server loop: a few milliseconds for
    // the 16 MiB level, against about 0.2 s to compress it.
    auto blocks = std::make_shared<const std::vector<uint8_t>>(level->getBlocks());
    const int width = level->width;
    const int depth = level->depth;
    const int height = level->height;
    // The updates from here on are the new image's backlog.
    imageJob = ImageJob{backlog.mark(), true};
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
        post([this, frame = std::move(frame), size]() REQUIRES(serverLoop) { finishLevelImage(frame, size); });
    });
}

void Server::finishLevelImage(Network::SharedFrame frame, int compressedSize) {
    const ImageJob job = *imageJob;
    imageJob.reset();
    // A failed image after another leaves the newest and its backlog as they
    // were.
    if (compressedSize > 0) {
        levelImage = LevelImage{frame, compressedSize};
        liveImages.add(frame);
        if (job.complete) {
            backlog.dropBefore(job.mark);
        } else {
            backlog.clear();
        }
        backlogComplete = job.complete;
    } else if (!levelImage.frame) {
        // A compression that failed with no image before it: those who wait
        // get its empty stream, as from a compressor that cannot be set up,
        // and the next request tries again.
        std::vector<std::shared_ptr<Player>> waiting;
        waiting.swap(deferredLevelRequests);
        for (const std::shared_ptr<Player>& player : waiting) {
            if (slots[player->id].player != player) continue;
            network->resumeReading(player->id);
            sendLevelTo(player, frame, 0, {});
        }
        backlog.clear();
        backlogComplete = false;
    }
    serveWaitingLevelRequests();
}

void Server::boundBacklog() {
    if (backlog.bytes() <= kMaxBacklogBytes) return;
    if (imageJob && imageJob->complete && backlogComplete) {
        // The newest image can no longer be served; the one under way can,
        // with what came after it.
        backlog.dropBefore(imageJob->mark);
        backlogComplete = false;
        if (backlog.bytes() <= kMaxBacklogBytes) return;
    }
    // Nothing can be served from what is recorded: record nothing until the
    // next image begins afresh.
    backlog.clear();
    backlogComplete = false;
    if (imageJob) imageJob->complete = false;
}

void Server::handleRequestSpawn(int clientId) {
    network->sendPacket(clientId,
                        Protocol::buildSpawnPosition(level->spawnX, level->spawnY, level->spawnZ, level->spawnRot));
    // The record's own name, level or not: a player who asks before its
    // level is still named to the others.
    broadcast(Protocol::buildChatMessage("&e" + slots[clientId].player->username + " joined the game"));
}

void Server::updateSpawnPosition() {
    for (const Slot& slot : slots) {
        if (slot.player && slot.player->levelSent) handleRequestSpawn(slot.player->id);
    }
}
