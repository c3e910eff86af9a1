// The level transfer's three ways of answering a REQUEST_LEVEL. Packets that
// one client sends in one write are read by the server loop in one pass,
// and an image is done at the earliest in the next pass, so such a write
// meets the image it starts still under way.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "DeflateInitHook.h"
#include "ServerHarness.h"
#include "common/Protocol.h"

using namespace servertest;

namespace {

class LevelTransferTest : public RunningServerTest {
protected:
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
};

TEST_F(LevelTransferTest, LevelThatKeepsItsVersionIsServedFromTheCurrentImage) {
    auto first = join("First", false);
    const int beforeImage = gziptest::deflateInitCalls;
    const Packet made = first->requestLevel();
    EXPECT_EQ(levelBlocksOf(made), initialBlocks());
    // Every compressor of an image is set up before its LEVEL_DATA is sent.
    const int afterImage = gziptest::deflateInitCalls;
    EXPECT_GT(afterImage, beforeImage);

    // Nothing changed: the image made for the first request, byte for byte
    // and not compressed again, and the changes after it follow it.
    auto second = join("Second", false);
    second->sendTogether({bare(Protocol::REQUEST_LEVEL), blockChangePacket(3, 1, 3, kRock)});
    std::vector<Packet> before;
    const Packet reused = second->skipTo(Protocol::LEVEL_DATA, &before);
    EXPECT_EQ(idsOf(before), std::vector<uint8_t>{Protocol::ADD_PLAYER});
    EXPECT_EQ(reused.data, made.data);
    EXPECT_EQ(blockUpdateOf(second->expect(Protocol::BLOCK_UPDATE)), (BlockUpdate{3, 1, 3, kRock}));
    EXPECT_EQ(gziptest::deflateInitCalls, afterImage);

    // Once the level has changed, that image is no longer handed out (a new
    // one is begun once the image interval has passed).
    passImageInterval();
    EXPECT_EQ(levelBlocksOf(first->requestLevel()), with(initialBlocks(), {{3, 1, 3, kRock}}));
    EXPECT_GT(gziptest::deflateInitCalls, afterImage);
}

TEST_F(LevelTransferTest, AnImageWhoseCompressionFailedIsSentButNotKept) {
    auto first = join("First", false);
    // The next compressor set up fails, as if memory had run out: the
    // requester gets a LEVEL_DATA with an empty stream, as it always did.
    gziptest::initsUntilFailure = 1;
    const Packet failed = first->requestLevel();
    EXPECT_EQ(failed.data.size(), 11u) << "the sizes and a stream length of 0, no stream";
    EXPECT_EQ(gziptest::initsUntilFailure, 0);

    // The level has kept its version, yet the next request compresses it
    // again (once the image interval has passed) instead of handing out the
    // empty image.
    passImageInterval();
    const int before = gziptest::deflateInitCalls;
    EXPECT_EQ(levelBlocksOf(first->requestLevel()), initialBlocks());
    EXPECT_GT(gziptest::deflateInitCalls, before);
}

TEST_F(LevelTransferTest, RequestWhileTheImageOfTheSameStateIsUnderWayHoldsAPlaceForIt) {
    const int beforeImage = gziptest::deflateInitCalls;
    auto watcher = join("Watcher");
    const int oneImage = gziptest::deflateInitCalls - beforeImage;
    auto joiner = join("Joiner", false);
    watcher->sync();  // past the announcement of Joiner
    // The image made for the watcher is out of date from here on.
    watcher->send(blockChangePacket(2, 1, 2, kRock));
    EXPECT_EQ(blockUpdateOf(watcher->expect(Protocol::BLOCK_UPDATE)), (BlockUpdate{2, 1, 2, kRock}));

    // The first request starts an image of the level as it is; the second
    // finds it under way and holds a place behind the first; the change
    // after both waits behind both places. Both are served by one
    // compression.
    passImageInterval();
    const int beforeRequests = gziptest::deflateInitCalls;
    joiner->sendTogether(
        {bare(Protocol::REQUEST_LEVEL), bare(Protocol::REQUEST_LEVEL), blockChangePacket(4, 1, 4, kRock)});
    std::vector<Packet> before;
    const Packet one = joiner->skipTo(Protocol::LEVEL_DATA, &before);
    EXPECT_EQ(idsOf(before), std::vector<uint8_t>{Protocol::ADD_PLAYER});
    const Packet two = joiner->expect(Protocol::LEVEL_DATA);
    EXPECT_EQ(levelBlocksOf(one), with(initialBlocks(), {{2, 1, 2, kRock}}));
    EXPECT_EQ(two.data, one.data);
    EXPECT_EQ(gziptest::deflateInitCalls - beforeRequests, oneImage);
    EXPECT_EQ(blockUpdateOf(joiner->expect(Protocol::BLOCK_UPDATE)), (BlockUpdate{4, 1, 4, kRock}));
    EXPECT_EQ(idsOf(joiner->sync()), std::vector<uint8_t>{});
    EXPECT_EQ(countOf(serverLog.text(), "Sent level data"), 3);
}

TEST_F(LevelTransferTest, RequestBehindAnImageOfAnOlderStateWaitsAndIsServedFromTheNextImage) {
    auto watcher = join("Watcher");
    auto joiner = join("Joiner", false);
    watcher->sync();  // past the announcement of Joiner
    // The image made for the watcher is out of date from here on.
    watcher->send(blockChangePacket(2, 1, 2, kRock));
    EXPECT_EQ(blockUpdateOf(watcher->expect(Protocol::BLOCK_UPDATE)), (BlockUpdate{2, 1, 2, kRock}));
    const std::vector<uint8_t> start = with(initialBlocks(), {{2, 1, 2, kRock}});

    // The first request starts an image; the change makes that image old
    // before the second request, which then waits with the rest of the
    // write unread until the next image, which is begun once the first is
    // done and the image interval has passed.
    passImageInterval();
    joiner->sendTogether({bare(Protocol::REQUEST_LEVEL), blockChangePacket(5, 1, 5, kRock),
                          bare(Protocol::REQUEST_LEVEL), blockChangePacket(6, 1, 6, kRock)});
    std::vector<Packet> before;
    const Packet older = joiner->skipTo(Protocol::LEVEL_DATA, &before);
    EXPECT_EQ(idsOf(before), std::vector<uint8_t>{Protocol::ADD_PLAYER});
    passImageInterval();
    std::vector<Packet> afterOlder;
    const Packet newer = joiner->skipTo(Protocol::LEVEL_DATA, &afterOlder);
    std::vector<Packet> afterNewer;
    afterNewer.push_back(joiner->expect(Protocol::BLOCK_UPDATE));
    EXPECT_EQ(idsOf(joiner->sync()), std::vector<uint8_t>{});

    // Each LEVEL_DATA shows the level as it was at its request, and exactly
    // the changes after that state follow it.
    const std::vector<uint8_t> final = with(start, {{5, 1, 5, kRock}, {6, 1, 6, kRock}});
    EXPECT_EQ(levelBlocksOf(older), start);
    EXPECT_EQ(updatesOf(afterOlder), (std::vector<BlockUpdate>{{5, 1, 5, kRock}}));
    EXPECT_EQ(levelBlocksOf(newer), with(start, {{5, 1, 5, kRock}}));
    EXPECT_EQ(updatesOf(afterNewer), (std::vector<BlockUpdate>{{6, 1, 6, kRock}}));
    EXPECT_EQ(applied(levelBlocksOf(newer), updatesOf(afterNewer)), final);

    // Everyone else saw each change once, in order (and the joiner's chat).
    std::vector<Packet> seen = watcher->sync();
    std::erase_if(seen, [](const Packet& p) { return p.id == Protocol::CHAT_MESSAGE; });
    EXPECT_EQ(updatesOf(seen), (std::vector<BlockUpdate>{{5, 1, 5, kRock}, {6, 1, 6, kRock}}));
    passImageInterval();
    EXPECT_EQ(levelBlocksOf(watcher->requestLevel()), final);
}

// Three builders take turns at changing the level and asking for it, five
// times each, as fast as they may. A new image is begun at most once per
// interval: within one, the first request begins it and every request
// behind a change waits; when the interval has passed, one image serves
// everyone waiting. So each builder waits about an interval per request,
// and the level is compressed once per interval, not once per request.
TEST_F(LevelTransferTest, NewImagesAreBegunAtMostOncePerInterval) {
    const int beforeImage = gziptest::deflateInitCalls;
    auto watcher = join("Watcher");
    const int oneImage = gziptest::deflateInitCalls - beforeImage;
    std::vector<std::unique_ptr<GameClient>> builders;
    for (const char* name : {"Ann", "Ben", "Cat"}) builders.push_back(join(name, false));
    watcher->sync();  // past the announcements

    // Each writes five pairs of a change and a request at once; a waiting
    // request holds up the rest of its write.
    constexpr int kRequests = 5;
    const int beforeBuilding = gziptest::deflateInitCalls;
    passImageInterval();
    std::vector<int> left(builders.size(), kRequests);
    for (size_t b = 0; b < builders.size(); ++b) {
        std::vector<Packet> packets;
        for (int r = 0; r < kRequests; ++r) {
            packets.push_back(blockChangePacket(static_cast<int>(b) * 10 + r, 1, 20, kRock));
            packets.push_back(bare(Protocol::REQUEST_LEVEL));
        }
        builders[b]->sendTogether(packets);
        if (b == 0) {
            // The first request begins an image; the one behind the next
            // change waits.
            builders[b]->skipTo(Protocol::LEVEL_DATA);
            --left[b];
        }
        // Its changes up to its waiting request, and no further: the server
        // read the whole write in one pass.
        const int x = static_cast<int>(b) * 10;
        EXPECT_EQ(blockUpdateOf(watcher->expect(Protocol::BLOCK_UPDATE)), (BlockUpdate{x, 1, 20, kRock}));
        if (b == 0) {
            EXPECT_EQ(blockUpdateOf(watcher->expect(Protocol::BLOCK_UPDATE)), (BlockUpdate{x + 1, 1, 20, kRock}));
        }
        EXPECT_EQ(idsOf(watcher->sync()), std::vector<uint8_t>{});
    }

    // Each interval one image, sent to every builder that waited.
    int intervals = 0;
    while (std::any_of(left.begin(), left.end(), [](int n) { return n > 0; })) {
        SCOPED_TRACE(intervals);
        ASSERT_LT(intervals, kRequests + 1);
        passImageInterval();
        ++intervals;
        std::vector<std::vector<uint8_t>> images;
        for (size_t b = 0; b < builders.size(); ++b) {
            if (left[b] == 0) continue;
            images.push_back(builders[b]->skipTo(Protocol::LEVEL_DATA).data);
            --left[b];
        }
        for (const std::vector<uint8_t>& image : images) EXPECT_EQ(image, images.front());
        // The builders that were served ask again behind a change, and wait.
        watcher->sync();
    }
    EXPECT_EQ(intervals, kRequests);
    EXPECT_EQ(gziptest::deflateInitCalls - beforeBuilding, (1 + intervals) * oneImage);
}

}  // namespace
