// The level transfer: a joiner gets the newest image at once and the changes
// made since it; images are made when the changes behind the newest are
// worth one, at most once per interval. The budgets' clock, which the image
// interval runs by, stands still unless a test moves it.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "DeflateInitHook.h"
#include "ServerHarness.h"
#include "common/Protocol.h"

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

}  // namespace
