#include "server/LevelTransfer.h"

#include <algorithm>

#include "common/CaughtException.h"
#include "common/Logger.h"
#include "common/Protocol.h"
#include "server/ParallelGzip.h"
#include "server/Player.h"
#include "server/WorkerPool.h"
#include "world/Level.h"

LevelTransfer::LevelTransfer(Host& host, const Level& level) : host(host), level(level) {}

void LevelTransfer::requestLevel(std::shared_ptr<Player> player) {
    if (host.mayLogAbout(player->id)) Logger::log(Logger::INFO, "Compressing level data...\n");
    const int64_t now = host.budgetNow();
    if (!levelServable() || !host.takeLevelRequest(player->id, now)) {
        deferredLevelRequests.push_back(player);
        host.pauseReading(player->id);
        maybeStartLevelImage(now);
        return;
    }
    sendLevelTo(player, levelImage.frame, levelImage.compressedSize, backlog.slices());
}

void LevelTransfer::recordBlockUpdate(const Packet& update) {
    if (!recordingBacklog()) return;
    backlog.append(update);
    boundBacklog();
}

void LevelTransfer::onPass(int64_t nowNanos) {
    maybeStartLevelImage(nowNanos);
    serveWaitingLevelRequests();
}

bool LevelTransfer::levelServable() const {
    return levelImage.frame && backlogComplete && backlog.bytes() <= kMaxBacklogBytes;
}

bool LevelTransfer::recordingBacklog() const { return imageJob ? imageJob->complete : backlogComplete; }

void LevelTransfer::sendLevelTo(const std::shared_ptr<Player>& player, const Network::SharedFrame& frame,
                                int compressedSize, const std::vector<Network::Slice>& slices) {
    host.sendLevel(player->id, frame, slices);
    if (host.mayLogAbout(player->id)) {
        Logger::logf(Logger::INFO, "Sent level data (%d bytes compressed)\n", compressedSize);
    }
    host.markLevelSent(*player);
}

void LevelTransfer::serveWaitingLevelRequests() {
    if (deferredLevelRequests.empty() || !levelServable()) return;
    const int64_t now = host.budgetNow();
    // Each waits for its connection's turn; those whose turn has come go,
    // and the others stay in their order.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < deferredLevelRequests.size(); ++i) {
        const std::shared_ptr<Player> player = deferredLevelRequests[i];
        if (!host.inSlot(*player)) continue;
        if (!host.takeLevelRequest(player->id, now)) {
            deferredLevelRequests[kept++] = player;
            continue;
        }
        host.resumeReading(player->id);
        sendLevelTo(player, levelImage.frame, levelImage.compressedSize, backlog.slices());
    }
    deferredLevelRequests.resize(kept);
}

void LevelTransfer::maybeStartLevelImage(int64_t nowNanos) {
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

void LevelTransfer::startLevelImage() {
    // The copy is the only work on the server loop: a few milliseconds for
    // the 16 MiB level, against about 0.2 s to compress it.
    auto blocks = std::make_shared<const std::vector<uint8_t>>(level.getBlocks());
    const int width = level.width;
    const int depth = level.depth;
    const int height = level.height;
    // The updates from here on are the new image's backlog.
    imageJob = ImageJob{backlog.mark(), true};
    lastImageStart = host.budgetNow();
    // The pool itself, taken now: as the server stops, it empties its own
    // handle on the pool before the pool's destructor lets a task that is
    // under way finish.
    WorkerPool* pool = &host.compressionWorkers();
    pool->submit([this, pool, blocks, width, depth, height] {
        if (!host.isRunning()) return;
        std::vector<uint8_t> compressed;
        try {
            compressed = gzipCompressParallel(blocks->data(), blocks->size(), *pool);
        } catch (...) {
            // Like a compressor that cannot be set up: an empty stream.
            logCaught("Level compression failed: %s\n", "Level compression failed: unknown exception");
        }
        Network::SharedFrame frame =
            Network::encodeFrame(Protocol::buildLevelData(width, depth, height, compressed));
        const int size = static_cast<int>(compressed.size());
        host.post([this, frame = std::move(frame), size]() REQUIRES(serverLoop) { finishLevelImage(frame, size); });
    });
}

void LevelTransfer::finishLevelImage(Network::SharedFrame frame, int compressedSize) {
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
            if (!host.inSlot(*player)) continue;
            host.resumeReading(player->id);
            sendLevelTo(player, frame, 0, {});
        }
        backlog.clear();
        backlogComplete = false;
    }
    serveWaitingLevelRequests();
}

void LevelTransfer::boundBacklog() {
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
