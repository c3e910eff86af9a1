#include "network/OutgoingQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

OutgoingQueue::Frame frameOf(std::size_t size, uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13);
    return std::make_shared<const Bytes>(std::move(bytes));
}

// Everything the queue would write now, in order, taken out as a write that
// takes it all would.
Bytes drain(OutgoingQueue& queue) {
    Bytes out;
    platform::SendBuffer buffers[8];
    while (std::size_t count = queue.gather(buffers, std::size(buffers))) {
        std::size_t taken = 0;
        for (std::size_t i = 0; i < count; ++i) {
            out.insert(out.end(), buffers[i].data, buffers[i].data + buffers[i].size);
            taken += buffers[i].size;
        }
        queue.consume(taken);
    }
    return out;
}

TEST(OutgoingQueueTest, CopiedBytesCountWholeBuffersAndComeOutInOrder) {
    // Frames of a header and a payload copied back to back fill buffers of
    // kPieceBytes one after another, a frame straddling two where it falls;
    // each buffer counts at its full size, whatever of it is written.
    static const struct {
        std::size_t frames;
        std::size_t payload;
    } cases[] = {
        {1, 1022}, {16, 1022}, {64, 1022}, {2048, 30}, {82, 998}, {700, 45},
    };
    constexpr std::size_t kPiece = OutgoingQueue::kPieceBytes;
    constexpr std::size_t kEntry = OutgoingQueue::kPieceOverhead;
    for (const auto& c : cases) {
        OutgoingQueue queue;
        Bytes expected;
        const OutgoingQueue::Frame payload = frameOf(c.payload, 7);
        for (std::size_t i = 0; i < c.frames; ++i) {
            const uint8_t header[2] = {0x82, static_cast<uint8_t>(i)};
            queue.append(header, 2, payload->data(), payload->size());
            expected.insert(expected.end(), header, header + 2);
            expected.insert(expected.end(), payload->begin(), payload->end());
        }
        // Full buffers at kPieceBytes; the last one, if not full, under
        // twice what it holds.
        const std::size_t full = expected.size() / kPiece;
        const std::size_t last = expected.size() % kPiece;
        const std::size_t counted = full * (kPiece + kEntry) + (last > 0 ? kEntry : 0);
        EXPECT_GE(queue.ownBytes(), counted + last) << c.frames << " x " << c.payload;
        EXPECT_LE(queue.ownBytes(), counted + std::min(kPiece, 2 * last)) << c.frames << " x " << c.payload;
        EXPECT_EQ(queue.images(), 0u);

        // A write that ends inside the first buffer leaves its count alone.
        platform::SendBuffer first[1];
        ASSERT_EQ(queue.gather(first, 1), 1u);
        const std::size_t before = queue.ownBytes();
        queue.consume(first[0].size - 1);
        EXPECT_EQ(queue.ownBytes(), before);
        queue.consume(1);
        EXPECT_LT(queue.ownBytes(), before);

        Bytes out(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(first[0].size));
        const Bytes rest = drain(queue);
        out.insert(out.end(), rest.begin(), rest.end());
        EXPECT_EQ(out, expected) << c.frames << " frames";
        EXPECT_EQ(queue.ownBytes(), 0u);
        EXPECT_FALSE(queue.writable());
    }
}

TEST(OutgoingQueueTest, ImagesAndPlacesCountByNumberAndSharedFramesInFull) {
    OutgoingQueue queue;
    const OutgoingQueue::Frame image = frameOf(1 << 20, 1);
    const OutgoingQueue::Frame other = frameOf(4000, 2);
    const OutgoingQueue::Frame never = frameOf(4000, 3);
    const std::size_t entry = OutgoingQueue::kPieceOverhead;

    queue.appendShared(other);
    EXPECT_EQ(queue.ownBytes(), other->size() + entry);
    queue.appendImage(image);
    EXPECT_EQ(queue.ownBytes(), other->size() + 2 * entry) << "an image costs its entry only";
    EXPECT_EQ(queue.images(), 1u);
    queue.reserve(7);
    queue.reserve(8);
    EXPECT_EQ(queue.images(), 3u) << "a place counts from the start";
    EXPECT_TRUE(queue.fill(8, nullptr));
    EXPECT_EQ(queue.images(), 2u) << "a place given up counts no more";
    EXPECT_EQ(queue.ownBytes(), other->size() + 3 * entry);
    EXPECT_FALSE(queue.fill(8, image)) << "gone";
    EXPECT_TRUE(queue.fill(7, image));
    EXPECT_FALSE(queue.fill(7, other)) << "filled once";
    EXPECT_EQ(queue.images(), 2u);
    EXPECT_EQ(queue.ownBytes(), other->size() + 3 * entry);
    EXPECT_TRUE(queue.holds(image));
    EXPECT_TRUE(queue.holds(other));
    EXPECT_FALSE(queue.holds(never));
    EXPECT_FALSE(queue.holds(nullptr));

    // Written up to the middle of the first image: it is still held.
    queue.consume(other->size() + image->size() / 2);
    EXPECT_TRUE(queue.holds(image));
    EXPECT_FALSE(queue.holds(other));
    EXPECT_EQ(queue.images(), 2u);
    EXPECT_EQ(queue.ownBytes(), 2 * entry);
    // The rest of it: the filled place still holds the same image.
    queue.consume(image->size() - image->size() / 2);
    EXPECT_TRUE(queue.holds(image));
    EXPECT_EQ(queue.images(), 1u);
    EXPECT_EQ(drain(queue), *image);
    EXPECT_FALSE(queue.holds(image));
    EXPECT_EQ(queue.images(), 0u);
    EXPECT_EQ(queue.ownBytes(), 0u);
}

TEST(OutgoingQueueTest, NothingBehindAnUnfilledPlaceIsWritable) {
    OutgoingQueue queue;
    const OutgoingQueue::Frame image = frameOf(2000, 4);
    const uint8_t small[3] = {1, 2, 3};
    queue.reserve(1);
    queue.append(small, 3);
    EXPECT_FALSE(queue.writable());
    platform::SendBuffer buffers[4];
    EXPECT_EQ(queue.gather(buffers, 4), 0u);
    ASSERT_TRUE(queue.fill(1, image));
    Bytes expected(*image);
    expected.insert(expected.end(), small, small + 3);
    EXPECT_EQ(drain(queue), expected);
}

}  // namespace
