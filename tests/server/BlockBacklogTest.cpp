/*
 * Tests BlockBacklog, which stores appended packets as frames in chunks of at most kChunkBytes and
 * hands them out as slices, each a shared chunk plus a length. frameOf builds the expected bytes
 * independently with Network::appendFrame, and joined concatenates slices, so each test compares
 * what a joiner would be sent with frames it built itself. Marks, dropBefore and clear are then
 * checked against later appends.
 */
#include "server/BlockBacklog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/Packet.h"
#include "common/Protocol.h"

namespace {

using Bytes = std::vector<uint8_t>;

Packet update(int n) { return Protocol::buildBlockUpdate(n, 1, 2, n % 50); }

Bytes frameOf(const Packet& packet) {
    Bytes frame;
    Network::appendFrame(packet, frame);
    return frame;
}

// The bytes a joiner would be sent: the slices one after the other.
Bytes joined(const std::vector<Network::Slice>& slices) {
    Bytes all;
    // Only the first slice.length bytes of each chunk are taken, because a chunk shared with the
    // backlog may have grown past the slice.
    for (const Network::Slice& slice : slices) all.insert(all.end(), slice.bytes->begin(), slice.bytes->begin() + slice.length);
    return all;
}

TEST(BlockBacklogTest, FramesFillChunksWholeAndASliceKeepsTheLengthItWasGiven) {
    BlockBacklog backlog;
    const std::size_t frame = frameOf(update(0)).size();
    // Every update frames to the same size, so perChunk whole frames fit in a chunk; 2 * perChunk
    // + 3 frames fill two chunks and begin a third, hence three slices.
    const int perChunk = static_cast<int>(BlockBacklog::kChunkBytes / frame);
    Bytes expected;
    for (int n = 0; n < 2 * perChunk + 3; ++n) {
        backlog.append(update(n));
        const Bytes f = frameOf(update(n));
        expected.insert(expected.end(), f.begin(), f.end());
    }
    EXPECT_EQ(backlog.bytes(), expected.size());
    const std::vector<Network::Slice> slices = backlog.slices();
    ASSERT_EQ(slices.size(), 3u);
    for (const Network::Slice& slice : slices) EXPECT_EQ(slice.length % frame, 0u) << "whole frames";
    EXPECT_EQ(joined(slices), expected);

    // What is appended later is not the joiner's, and the chunk it shares
    // does not move.
    const uint8_t* before = slices.back().bytes->data();
    backlog.append(update(99));
    EXPECT_EQ(joined(slices), expected);
    EXPECT_EQ(backlog.slices().back().bytes->data(), before);
}

TEST(BlockBacklogTest, AMarkBeginsAChunkAndDroppingBeforeItLeavesWhatCameAfter) {
    BlockBacklog backlog;
    backlog.append(update(1));
    backlog.append(update(2));
    // The mark closes the current chunk, so update 3 opens a second one, and dropBefore then
    // removes only the chunk holding updates 1 and 2.
    const BlockBacklog::Mark mark = backlog.mark();
    EXPECT_EQ(backlog.mark(), mark) << "nothing since";
    backlog.append(update(3));
    const Bytes after = frameOf(update(3));
    EXPECT_EQ(backlog.slices().size(), 2u);
    backlog.dropBefore(mark);
    EXPECT_EQ(joined(backlog.slices()), after);
    EXPECT_EQ(backlog.bytes(), after.size());

    // A mark taken before the backlog is cleared drops nothing after it.
    const BlockBacklog::Mark early = backlog.mark();
    backlog.clear();
    EXPECT_EQ(backlog.bytes(), 0u);
    backlog.append(update(4));
    backlog.dropBefore(early);
    EXPECT_EQ(joined(backlog.slices()), frameOf(update(4)));
}

}  // namespace
