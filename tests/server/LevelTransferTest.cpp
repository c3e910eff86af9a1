// The level transfer: a joiner gets the newest image at once and the changes
// made since it; images are made when the changes behind the newest are
// worth one, at most once per interval. The budgets' clock, which the image
// interval runs by, stands still unless a test moves it.
//
// Through a running server first; then the transfer alone, its server
// faked, for the caps that bound its memory, which a running server meets
// only after millions of changes or with four slow readers.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "DeflateInitHook.h"
#include "ServerHarness.h"
#include "common/Protocol.h"
#include "common/ThreadRole.h"
#include "network/Network.h"
#include "server/LevelTransfer.h"
#include "server/Player.h"
#include "server/WorkerPool.h"
#include "world/Level.h"

using namespace servertest;

namespace {

class LevelTransferTest : public RunningServerTest {
protected:
    // The bytes of one BLOCK_UPDATE frame in the backlog, and so the fewest
    // changes whose backlog is worth an image of the small level.
    static constexpr int kUpdateBytes = 16;
    static constexpr int kWorth = static_cast<int>(LevelTransfer::kMinBacklogForImage) / kUpdateBytes;

    // The blocks with the updates applied in order.
    static std::vector<uint8_t> applied(std::vector<uint8_t> blocks, const std::vector<BlockUpdate>& updates) {
        for (const BlockUpdate& u : updates) blocks[cellIndex(u.x, u.y, u.z)] = static_cast<uint8_t>(u.tile);
        return blocks;
    }
    static std::vector<BlockUpdate> updatesOf(const std::vector<Packet>& packets) {
        std::vector<BlockUpdate> updates;
        for (const Packet& packet : packets) {
            EXPECT_EQ(packet.id, Protocol::BLOCK_UPDATE);
            updates.push_back(blockUpdateOf(packet));
        }
        return updates;
    }
    static std::vector<uint8_t> with(std::vector<uint8_t> blocks, std::initializer_list<BlockUpdate> cells) {
        return applied(std::move(blocks), cells);
    }
    // count changes from client, each placing rock in a cell of its own of
    // the layer above the floor, numbered from first; as many level ticks
    // pass as the bound of changes per tick needs. Returns the changes.
    // client is an operator, since it syncs more often than a player's chat
    // budget allows while the budgets' clock stands still.
    std::vector<BlockUpdate> changeMany(GameClient& client, int count, int first) {
        // A tick of its own, whatever changes came before.
        advanceTicks(client, 2);
        std::vector<BlockUpdate> changes;
        for (int n = first; n < first + count; ++n) {
            const BlockUpdate change{n % kWidth, 1 + n / (kWidth * kDepth), (n / kWidth) % kDepth, kRock};
            client.send(blockChangePacket(change.x, change.y, change.z, change.tile));
            changes.push_back(change);
            // Once these changes are in, a tick passes before the next ones:
            // two ticks' time, so that at least one does, whatever the
            // timer's rounding.
            if ((n - first + 1) % Server::kBlockChangesPerTick == 0) {
                client.sync();
                advanceTicks(client, 2);
            }
        }
        client.sync();
        return changes;
    }
};

TEST_F(LevelTransferTest, AJoinerGetsTheNewestImageAtOnceThenTheChangesSinceIt) {
    auto watcher = join("Watcher");
    for (int x : {2, 3, 4}) {
        watcher->send(blockChangePacket(x, 1, 2, kRock));
        EXPECT_EQ(blockUpdateOf(watcher->expect(Protocol::BLOCK_UPDATE)), (BlockUpdate{x, 1, 2, kRock}));
    }
    const int inits = gziptest::deflateInitCalls;

    // No time passes and nothing is compressed: the image made at the start
    // goes out, the three changes behind it, then the change sent after the
    // request.
    auto joiner = join("Joiner", false);
    joiner->sendTogether({bare(Protocol::REQUEST_LEVEL), blockChangePacket(5, 1, 2, kRock)});
    std::vector<Packet> before;
    const Packet image = joiner->skipTo(Protocol::LEVEL_DATA, &before);
    EXPECT_EQ(idsOf(before), std::vector<uint8_t>{Protocol::ADD_PLAYER});
    EXPECT_EQ(levelBlocksOf(image), initialBlocks());
    const std::vector<Packet> after = joiner->sync();
    EXPECT_EQ(updatesOf(after),
              (std::vector<BlockUpdate>{{2, 1, 2, kRock}, {3, 1, 2, kRock}, {4, 1, 2, kRock}, {5, 1, 2, kRock}}));
    EXPECT_EQ(applied(levelBlocksOf(image), updatesOf(after)),
              with(initialBlocks(), {{2, 1, 2, kRock}, {3, 1, 2, kRock}, {4, 1, 2, kRock}, {5, 1, 2, kRock}}));
    EXPECT_EQ(gziptest::deflateInitCalls, inits);

    // The next joiner gets the same image, byte for byte.
    auto second = join("Second", false);
    EXPECT_EQ(second->requestLevel().data, image.data);
    EXPECT_EQ(countOf(serverLog.text(), "Sent level data"), 3);
}

TEST_F(LevelTransferTest, ANewImageIsBegunOnceTheBacklogIsWorthItAndAtMostOncePerInterval) {
    auto watcher = join("Watcher");
    makeOperator(*watcher);
    const int inits = gziptest::deflateInitCalls;
    // Changes that fill less than LevelTransfer::kMinBacklogForImage:
    // however long the interval, no image is begun for them.
    std::vector<BlockUpdate> changes = changeMany(*watcher, kWorth - 1, 0);
    passImageInterval();
    watcher->sync();
    watcher->sync();
    EXPECT_EQ(gziptest::deflateInitCalls, inits) << "a backlog not worth an image";

    // One more makes it worth an image: it is begun within a pass, and one
    // is begun no sooner than an interval after it.
    const std::vector<BlockUpdate> more = changeMany(*watcher, 1, kWorth - 1);
    changes.insert(changes.end(), more.begin(), more.end());
    ASSERT_TRUE(eventually([&] { return gziptest::deflateInitCalls > inits; }));
    const int oneImage = gziptest::deflateInitCalls - inits;
    const std::vector<BlockUpdate> again = changeMany(*watcher, kWorth, kWorth);
    changes.insert(changes.end(), again.begin(), again.end());
    watcher->sync();
    EXPECT_EQ(gziptest::deflateInitCalls - inits, oneImage) << "the interval has not passed";
    passImageInterval();
    ASSERT_TRUE(eventually([&] { return gziptest::deflateInitCalls - inits == 2 * oneImage; }));

    // Once it is done, it is what a joiner gets, with nothing behind it.
    const std::vector<uint8_t> final = applied(initialBlocks(), changes);
    ASSERT_TRUE(eventually([&] {
        // Each request waits for the watcher's level budget, which this
        // refills.
        passBudgetTime(std::chrono::seconds(2));
        const Packet image = watcher->requestLevel();
        return levelBlocksOf(image) == final && updatesOf(watcher->sync()).empty();
    }));
}

TEST_F(LevelTransferTest, AnImageWhoseCompressionFailedLeavesTheNewestOneServed) {
    auto watcher = join("Watcher");
    makeOperator(*watcher);
    const std::vector<BlockUpdate> changes = changeMany(*watcher, kWorth, 0);
    const int inits = gziptest::deflateInitCalls;
    gziptest::initsUntilFailure = 1;
    passImageInterval();
    ASSERT_TRUE(eventually([] { return gziptest::initsUntilFailure == 0; }));

    // Whether or not the failed image is done yet, a joiner gets the image
    // of the start and every change since it.
    auto joiner = join("Joiner", false);
    const Packet image = joiner->requestLevel();
    EXPECT_EQ(levelBlocksOf(image), initialBlocks());
    EXPECT_EQ(applied(levelBlocksOf(image), updatesOf(joiner->sync())), applied(initialBlocks(), changes));

    // The next interval tries again. (Each request waits for the joiner's
    // level budget, which the time passed refills.)
    passImageInterval();
    ASSERT_TRUE(eventually([&] { return gziptest::deflateInitCalls > inits + 1; }));
    ASSERT_TRUE(eventually([&] {
        passBudgetTime(std::chrono::seconds(2));
        return levelBlocksOf(joiner->requestLevel()) == applied(initialBlocks(), changes);
    }));
}

// A first image that cannot be made: requests wait for the next attempt,
// and when that fails too, they get a LEVEL_DATA with an empty stream, as
// from a compressor that cannot be set up.
class FirstImageFailsTest : public LevelTransferTest {
protected:
    void SetUp() override {
        gziptest::initsUntilFailure = 1;
        LevelTransferTest::SetUp();
    }
    void TearDown() override {
        gziptest::initsUntilFailure = 0;
        LevelTransferTest::TearDown();
    }
};

TEST_F(FirstImageFailsTest, RequestsWaitForAnImageAndGetAnEmptyStreamWhenItFailsAgain) {
    ASSERT_TRUE(eventually([] { return gziptest::initsUntilFailure == 0; }));
    auto joiner = join("Joiner", false);
    joiner->send(bare(Protocol::REQUEST_LEVEL));
    // It waits: nothing has come before the interval passes. (A chat line
    // would wait behind the request, so the check is on the log, whose
    // first line about the request says it has been handled.)
    ASSERT_TRUE(serverLog.waitFor("Compressing level data..."));
    EXPECT_EQ(countOf(serverLog.text(), "Sent level data"), 0);
    gziptest::initsUntilFailure = 1;
    passImageInterval();
    const Packet failed = joiner->expect(Protocol::LEVEL_DATA);
    EXPECT_EQ(failed.data.size(), 11u) << "the sizes and a stream length of 0, no stream";
    EXPECT_EQ(gziptest::initsUntilFailure, 0);

    // The next request, after the interval, gets a real image.
    passImageInterval();
    EXPECT_EQ(levelBlocksOf(joiner->requestLevel()), initialBlocks());
}

// The server as the transfer sees it. What the transport is given is
// recorded, and the images sent stay held, as a queue holds them, until the
// test lets them go; a record is in its slot until the test takes it out;
// every level request is within its budget; the budgets' clock moves when
// the test moves it; and what a compression posts back waits for
// finishImage.
class FakeServer final : public LevelTransfer::Host {
public:
    struct Sent {
        int clientId;
        Network::SharedFrame image;
        Bytes backlog;  // the slices one after the other
        // The backlog's chunks, held no more, as by a queue that has sent
        // them.
        std::vector<std::weak_ptr<const Bytes>> chunks;
    };

    explicit FakeServer(WorkerPool& pool) : pool(pool) {}

    void sendLevel(int clientId, const Network::SharedFrame& image,
                   const std::vector<Network::Slice>& backlog) override {
        Bytes joined;
        std::vector<std::weak_ptr<const Bytes>> chunks;
        for (const Network::Slice& slice : backlog) {
            joined.insert(joined.end(), slice.bytes->begin(), slice.bytes->begin() + slice.length);
            chunks.push_back(slice.bytes);
        }
        sent.push_back({clientId, image, std::move(joined), std::move(chunks)});
    }
    void pauseReading(int clientId) override { paused.insert(clientId); }
    void resumeReading(int clientId) override { paused.erase(clientId); }
    bool inSlot(const Player& player) override { return left.count(player.id) == 0; }
    bool takeLevelRequest(int, int64_t) override { return true; }
    void markLevelSent(Player& player) override { player.levelSent = true; }
    bool mayLogAbout(int) override { return true; }
    int64_t budgetNow() const override { return now; }
    bool isRunning() const override { return true; }
    WorkerPool& compressionWorkers() override {
        ++imagesBegun;
        return pool;
    }
    void post(std::function<void()> task) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            posted.push_back(std::move(task));
        }
        postedChanged.notify_all();
    }

    // Waits for the image under way to be compressed and runs what its
    // compression posted, as the server loop would. False when nothing
    // came within ten seconds.
    bool finishImage() REQUIRES(serverLoop) {
        std::vector<std::function<void()>> tasks;
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (!postedChanged.wait_for(lock, std::chrono::seconds(10), [this] { return !posted.empty(); })) {
                return false;
            }
            tasks.swap(posted);
        }
        for (const auto& task : tasks) task();
        return true;
    }

    std::vector<Sent> sent;  // in the order sent
    std::set<int> paused;    // clients whose reading is paused
    std::set<int> left;      // clients whose record has left its slot
    int64_t now = 0;
    int imagesBegun = 0;

private:
    WorkerPool& pool;
    std::mutex mutex;
    std::condition_variable postedChanged;
    std::vector<std::function<void()>> posted;  // guarded by mutex
};

Packet blockUpdate(int n) { return Protocol::buildBlockUpdate(n, 1, 2, n % 50); }

// The frames of the updates numbered first to first + count - 1.
Bytes framesOf(int first, int count) {
    Bytes frames;
    for (int n = first; n < first + count; ++n) Network::appendFrame(blockUpdate(n), frames);
    return frames;
}

std::shared_ptr<Player> playerIn(int slot) {
    auto player = std::make_shared<Player>();
    player->id = slot;
    player->username = "Player" + std::to_string(slot);
    return player;
}

// A transfer of a small level, with its fake server and a compression pool.
class LevelTransferAloneTest : public ::testing::Test {
protected:
    static constexpr int64_t kInterval = LevelTransfer::kLevelImageIntervalNanos;
    const int updateBytes = static_cast<int>(Network::frameSize(blockUpdate(0)));
    // The most updates within the backlog's cap, and the fewest worth an
    // image of the small level.
    const int capUpdates = static_cast<int>(LevelTransfer::kMaxBacklogBytes) / updateBytes;
    const int worthUpdates = (static_cast<int>(LevelTransfer::kMinBacklogForImage) + updateBytes - 1) / updateBytes;

    struct Rig {
        Rig() : pool(std::make_unique<WorkerPool>(1)), server(*pool), transfer(server, level) {
            level.setData(16, 4, 16, std::vector<uint8_t>(16 * 4 * 16, kRock));
        }
        // As the server's stop does: no compression outlives the transfer.
        ~Rig() { pool.reset(); }

        // The updates numbered first to first + count - 1, as the level
        // reports them; returns the number of the next.
        int change(int first, int count) REQUIRES(serverLoop) {
            for (int n = first; n < first + count; ++n) transfer.recordBlockUpdate(blockUpdate(n));
            return first + count;
        }

        std::unique_ptr<WorkerPool> pool;
        FakeServer server;
        Level level;
        LevelTransfer transfer;
    };
};

TEST_F(LevelTransferAloneTest, PastTheBacklogCapJoinersWaitForTheNextImageAndGetTheUpdatesSinceIt) {
    ThreadRoleScope loop(serverLoop);
    static const struct {
        const char* name;
        bool imageUnderWay;  // as the backlog passes its cap
    } cases[] = {
        {"no image under way: nothing recorded can be served, until the next image begins", false},
        {"an image under way: what came before it is given up, what came after it kept", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.transfer.onPass(rig.server.now);
        ASSERT_TRUE(rig.server.finishImage());
        int next = rig.change(0, 5);
        rig.transfer.requestLevel(playerIn(0));
        ASSERT_EQ(rig.server.sent.size(), 1u);
        const Network::SharedFrame first = rig.server.sent[0].image;
        ASSERT_EQ(rig.server.sent[0].backlog, framesOf(0, 5));

        int sinceImage = 0;  // the first update behind the next image
        if (c.imageUnderWay) {
            next = rig.change(next, worthUpdates);
            rig.server.now += kInterval;
            rig.transfer.onPass(rig.server.now);
            ASSERT_EQ(rig.server.imagesBegun, 2);
            sinceImage = next;
        }
        next = rig.change(next, capUpdates + 1 - next);
        // What no image can be served with any more is let go at once, not
        // once the next image is done.
        for (const auto& chunk : rig.server.sent[0].chunks) EXPECT_TRUE(chunk.expired());

        // The first image is served no more: joiners wait, their reading
        // paused.
        const std::shared_ptr<Player> joiner = playerIn(1);
        rig.transfer.requestLevel(joiner);
        rig.transfer.requestLevel(playerIn(2));
        EXPECT_EQ(rig.server.sent.size(), 1u);
        EXPECT_EQ(rig.server.paused, (std::set<int>{1, 2}));
        next = rig.change(next, 5);
        if (!c.imageUnderWay) {
            EXPECT_EQ(rig.server.imagesBegun, 1) << "the interval has not passed";
            rig.server.now += kInterval;
            rig.transfer.onPass(rig.server.now);
            ASSERT_EQ(rig.server.imagesBegun, 2);
            sinceImage = next;
        }
        // One of them leaves; its slot may hold someone else by the time the
        // image is done.
        rig.server.left.insert(2);
        next = rig.change(next, 3);
        ASSERT_TRUE(rig.server.finishImage());

        ASSERT_EQ(rig.server.sent.size(), 2u);
        const FakeServer::Sent& served = rig.server.sent[1];
        EXPECT_EQ(served.clientId, 1);
        EXPECT_NE(served.image, first);
        EXPECT_EQ(served.backlog, framesOf(sinceImage, next - sinceImage));
        EXPECT_TRUE(joiner->levelSent);
        EXPECT_EQ(rig.server.paused, std::set<int>{2}) << "the slot that was left is not touched";
    }
}

TEST_F(LevelTransferAloneTest, WhileTheCapOfLiveImagesIsHeldNoImageIsBegunAndJoinersGetTheNewestWithItsBacklog) {
    ThreadRoleScope loop(serverLoop);
    Rig rig;
    const int cap = static_cast<int>(LevelTransfer::kMaxLiveImages);
    // Each image goes to a joiner whose queue goes on holding it.
    int next = 0;
    for (int image = 0; image < cap; ++image) {
        if (image > 0) next = rig.change(next, worthUpdates);
        rig.server.now += kInterval;
        rig.transfer.onPass(rig.server.now);
        ASSERT_TRUE(rig.server.finishImage());
        rig.transfer.requestLevel(playerIn(image));
    }
    ASSERT_EQ(rig.server.imagesBegun, cap);
    ASSERT_EQ(rig.server.sent.size(), static_cast<std::size_t>(cap));

    // Worth an image, and the interval has passed: none is begun, and a
    // joiner gets the newest at once with everything since it.
    const int sinceNewest = next;
    next = rig.change(next, worthUpdates);
    rig.server.now += kInterval;
    rig.transfer.onPass(rig.server.now);
    EXPECT_EQ(rig.server.imagesBegun, cap);
    rig.transfer.requestLevel(playerIn(cap));
    ASSERT_EQ(rig.server.sent.size(), static_cast<std::size_t>(cap + 1));
    EXPECT_EQ(rig.server.sent.back().image, rig.server.sent[cap - 1].image);
    EXPECT_EQ(rig.server.sent.back().backlog, framesOf(sinceNewest, next - sinceNewest));
    EXPECT_TRUE(rig.server.paused.empty());

    // The first joiner's queue has sent its image: the next one is begun.
    rig.server.sent.erase(rig.server.sent.begin());
    rig.transfer.onPass(rig.server.now);
    EXPECT_EQ(rig.server.imagesBegun, cap + 1);
}

}  // namespace
