#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/ThreadRole.h"
#include "network/Network.h"
#include "server/BlockBacklog.h"
#include "server/LiveImages.h"

class Level;
class WorkerPool;
struct Packet;
struct Player;

// The level transfer: the answers to the players' level requests.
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
// kLevelImageIntervalNanos: when the backlog behind the newest has grown to
// a quarter of its size (kMinBacklogForImage at least), or when there is
// none that can be served. So clients that take turns at changing a block
// and asking for the level cost no images at all.
//
// Each answer sends the whole level, so a connection's level requests have a
// budget (ConnectionShare); one beyond it waits its turn, its reading
// paused.
//
// An image stays alive while a queue still holds it, and a slow reader may
// hold one for as long as it takes it at Network::kLevelFloorBytesPerSecond
// at least (a reader below that is ended); kMaxLiveImages caps how many
// are alive at once (LiveImages). Nobody is ended for that cap: while it is
// reached no image is begun, and joiners get the newest with a longer
// backlog. That backlog is capped in turn (kMaxBacklogBytes): past it the
// newest image is served no more, and joiners wait, their reading paused,
// for the next image, which comes once an older one is sent or its holder
// has been ended for its own slowness.
//
// A player counts as having the level from the moment its level is queued:
// `levelSent` is set then, and the log lines are written then (within the
// log budget of its address).
//
// Owned by the server, which it reaches through Host. Threads: the server
// loop alone (the serverLoop role); only the compression runs on a worker of
// the pool, touches none of the state below and posts its result back.
class LevelTransfer {
public:
    // What the transfer needs of the server that owns it, and nothing more.
    // The game server implements it; tests fake it. Every operation
    // requires the server loop's role but budgetNow, isRunning and post,
    // which any thread may call: the compression's worker calls the last
    // two.
    class Host {
    public:
        // The transport's, for the connection of clientId: queues the image
        // and the backlog slices behind it (Network::sendLevel), and stops
        // or resumes handing on its packets (Network::pauseReading,
        // Network::resumeReading).
        virtual void sendLevel(int clientId, const Network::SharedFrame& image,
                               const std::vector<Network::Slice>& backlog) REQUIRES(serverLoop) = 0;
        virtual void pauseReading(int clientId) REQUIRES(serverLoop) = 0;
        virtual void resumeReading(int clientId) REQUIRES(serverLoop) = 0;
        // Whether this record still holds its slot: a waiting player may
        // have left, and the slot may hold someone else now.
        virtual bool inSlot(const Player& player) REQUIRES(serverLoop) = 0;
        // Takes one level request from the budget of clientId's connection
        // at nowNanos; false, taking nothing, when it has none left.
        virtual bool takeLevelRequest(int clientId, int64_t nowNanos) REQUIRES(serverLoop) = 0;
        // The player's level has been queued: from now on it takes part in
        // every broadcast.
        virtual void markLevelSent(Player& player) REQUIRES(serverLoop) = 0;
        // Whether a line about what clientId did may be written to the log
        // now (the log budget of its address).
        virtual bool mayLogAbout(int clientId) REQUIRES(serverLoop) = 0;
        // The budgets' clock, in nanoseconds; it also spaces the images.
        virtual int64_t budgetNow() const = 0;
        // False once the server has begun to stop: a compression that has
        // not begun by then is skipped.
        virtual bool isRunning() const = 0;
        // The pool that compresses images; it lets every task it was given
        // finish before it goes, and goes before the transfer does.
        virtual WorkerPool& compressionWorkers() REQUIRES(serverLoop) = 0;
        // Runs task on the server loop, playing its role, within its next
        // pass; never, once the loop has ended.
        virtual void post(std::function<void()> task) = 0;

    protected:
        ~Host() = default;
    };

    // A new level image is begun at most this often. An image of the
    // 512 x 512 x 64 level costs about 0.4 core-seconds.
    static constexpr int64_t kLevelImageIntervalNanos = 1'000'000'000;
    // A new image is worth making once the block updates behind the newest
    // one are a quarter of its size (a joiner's download shrinks by a fifth
    // or more), and at least this much.
    static constexpr std::size_t kMinBacklogForImage = 16 * 1024;
    // The most block updates served behind an image (131,072 updates). While
    // no new image can be begun (the cap of live images is reached, which
    // lasts while slow readers take their images) a longer backlog would keep
    // growing, so the image is then no longer served and joiners wait for
    // the next; network/Network.h counts this in its worst case.
    static constexpr std::size_t kMaxBacklogBytes = 2 * 1024 * 1024;
    // The images that queues may still hold, the one under way counted too:
    // the figure the transport's worst case of queued memory is worked out
    // with (network/Network.h).
    static constexpr std::size_t kMaxLiveImages = 4;

    // Starts with no image; the first pass begins the first one. host and
    // level are not owned and outlive the transfer; the images are made
    // from level's blocks and extents.
    LevelTransfer(Host& host, const Level& level);

    // A compression under way holds a pointer to the transfer.
    LevelTransfer(const LevelTransfer&) = delete;
    LevelTransfer& operator=(const LevelTransfer&) = delete;

    // Answers a level request of player, whose record holds its slot; the
    // share given is the call's own, so the record stays whole should the
    // transport end the connection meanwhile. Logs "Compressing level
    // data...", then queues the newest image and the block updates made
    // since it, logs "Sent level data (%d bytes compressed)" (both lines
    // within its address's log budget) and marks the player as having the
    // level (Host::markLevelSent). When no image can be served, or the
    // connection's level requests are spent, the request waits instead, its
    // reading paused and the share kept; a later pass serves it, in request
    // order, or drops it should the player have left.
    void requestLevel(std::shared_ptr<Player> player) REQUIRES(serverLoop);

    // A BLOCK_UPDATE that has gone to every player with the level, kept for
    // the joiners behind the image while the backlog records (see
    // recordingBacklog); beyond kMaxBacklogBytes the part that no image can
    // be served with any more is given up.
    void recordBlockUpdate(const Packet& update) REQUIRES(serverLoop);

    // Server loop, every pass: begins a new image when one is due, and
    // serves the waiting requests that can be served.
    void onPass(int64_t nowNanos) REQUIRES(serverLoop);

private:
    // Copies the block array and hands its compression to the pool; the
    // backlog is marked where the image's own begins.
    void startLevelImage() REQUIRES(serverLoop);
    // Begins a new image when one is due: none exists yet or the newest can
    // no longer be served, or its backlog has grown worth an image; and the
    // interval has passed and the cap of live images leaves room.
    void maybeStartLevelImage(int64_t nowNanos) REQUIRES(serverLoop);
    // The image under way is done: it becomes the newest, the backlog
    // before it is dropped, and the requests that waited are served.
    void finishLevelImage(Network::SharedFrame frame, int compressedSize) REQUIRES(serverLoop);
    // Whether a level request can be served now: there is an image and the
    // backlog since it is whole and within kMaxBacklogBytes.
    bool levelServable() const REQUIRES(serverLoop);
    // Whether block updates go into the backlog: while the backlog of the
    // image under way, or else of the newest image, is whole.
    bool recordingBacklog() const REQUIRES(serverLoop);
    // Queues frame and the slices behind it for the player, logs the sent
    // line with compressedSize (within its address's log budget) and marks
    // the player as having the level.
    void sendLevelTo(const std::shared_ptr<Player>& player, const Network::SharedFrame& frame, int compressedSize,
                     const std::vector<Network::Slice>& slices) REQUIRES(serverLoop);
    // Serves the level requests that wait, once the level can be served.
    void serveWaitingLevelRequests() REQUIRES(serverLoop);
    // After a block update went into the backlog: past kMaxBacklogBytes,
    // gives up the part no image can be served with.
    void boundBacklog() REQUIRES(serverLoop);

    Host& host;
    const Level& level;  // read on the server loop alone

    // The newest image, served to every joiner with the backlog of block
    // updates since it.
    struct LevelImage {
        Network::SharedFrame frame;  // the LEVEL_DATA frame; null before the first
        int compressedSize = 0;
    };
    LevelImage levelImage GUARDED_BY(serverLoop);
    // The block updates since the newest image (since the image under way
    // when there is none), while backlogComplete says that none is missing.
    BlockBacklog backlog GUARDED_BY(serverLoop);
    bool backlogComplete GUARDED_BY(serverLoop) = false;
    // The image under way: where its own backlog begins, and whether that
    // backlog is whole.
    struct ImageJob {
        BlockBacklog::Mark mark = 0;
        bool complete = true;
    };
    std::optional<ImageJob> imageJob GUARDED_BY(serverLoop);
    // When the latest image was begun (budgetNow); empty before the first.
    std::optional<int64_t> lastImageStart GUARDED_BY(serverLoop);
    // The images that queues may still hold, at most kMaxLiveImages.
    LiveImages liveImages GUARDED_BY(serverLoop){kMaxLiveImages};
    // Players who asked for the level while none could be served, in
    // request order; their reading is paused until they are served.
    std::vector<std::shared_ptr<Player>> deferredLevelRequests GUARDED_BY(serverLoop);
};
