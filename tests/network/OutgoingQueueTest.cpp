#include "network/OutgoingQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "network/WebSocketUtils.h"
#include "tests/network/TestClient.h"

namespace {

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

// A server frame of a payload of size bytes whose bytes all equal tag.
Bytes serverFrame(std::size_t size, uint8_t tag) { return WebSocketUtils::encodeBinaryFrame(Bytes(size, tag)); }

void appendFrame(OutgoingQueue& queue, const Bytes& frame) { queue.append(frame.data(), frame.size()); }

TEST(OutgoingQueueTest, CopiedFramesFillWholeBuffersWithoutStraddlingAndComeOutInOrder) {
    // Frames of a header and a payload copied back to back fill buffers of
    // kPieceBytes one after another; a frame that does not fit begins the
    // next buffer. Each buffer counts at its full size, whatever of it is
    // written.
    static const struct {
        std::size_t frames;
        std::size_t payload;
        std::size_t perBuffer;  // whole frames in one buffer
        std::size_t capacity;   // of a full buffer: doubled from one frame's size up to kPieceBytes
    } cases[] = {
        {1, 1022, 16, 16384},    {16, 1022, 16, 16384}, {64, 1022, 16, 16384},
        {2048, 30, 512, 16384},  {82, 998, 16, 16000},  {700, 45, 348, 16384},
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
        // Full buffers at their capacity; the last one, if not full, under
        // twice what it holds.
        const std::size_t full = c.frames / c.perBuffer;
        const std::size_t last = (c.frames % c.perBuffer) * (c.payload + 2);
        const std::size_t counted = full * (c.capacity + kEntry) + (last > 0 ? kEntry : 0);
        EXPECT_GE(queue.ownBytes(), counted + last) << c.frames << " x " << c.payload;
        EXPECT_LE(queue.ownBytes(), counted + std::min(kPiece, 2 * last)) << c.frames << " x " << c.payload;
        EXPECT_EQ(queue.images(), 0u);
        EXPECT_EQ(queue.waitingBytes(), expected.size()) << "what waits, whatever the buffers hold";

        // A write that ends inside the first buffer leaves its count alone.
        platform::SendBuffer first[1];
        ASSERT_EQ(queue.gather(first, 1), 1u);
        EXPECT_EQ(first[0].size % (c.payload + 2), 0u) << "a buffer holds whole frames";
        const std::size_t before = queue.ownBytes();
        queue.consume(first[0].size - 1);
        EXPECT_EQ(queue.ownBytes(), before);
        EXPECT_EQ(queue.waitingBytes(), expected.size() - first[0].size + 1);
        queue.consume(1);
        EXPECT_LT(queue.ownBytes(), before);

        Bytes out(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(first[0].size));
        const Bytes rest = drain(queue);
        out.insert(out.end(), rest.begin(), rest.end());
        EXPECT_EQ(out, expected) << c.frames << " frames";
        EXPECT_EQ(queue.ownBytes(), 0u);
        EXPECT_EQ(queue.waitingBytes(), 0u);
        EXPECT_FALSE(queue.writable());
    }
}

TEST(OutgoingQueueTest, TheLevelCountsByImagesAndSharedFramesInFull) {
    OutgoingQueue queue;
    const OutgoingQueue::Frame image = frameOf(1 << 20, 1);
    const OutgoingQueue::Frame other = frameOf(4000, 2);
    // A backlog chunk that its owner goes on filling: the queue takes the
    // length it had.
    auto chunk = std::make_shared<Bytes>(*frameOf(600, 3));
    chunk->reserve(1000);
    const std::size_t entry = OutgoingQueue::kPieceOverhead;

    queue.appendShared(other);
    EXPECT_EQ(queue.ownBytes(), other->size() + entry);
    EXPECT_FALSE(queue.levelAhead());
    queue.appendImage(image);
    queue.appendBacklog({{chunk, 600}, {nullptr, 5}, {chunk, 0}});
    chunk->insert(chunk->end(), 100, 0xEE);
    EXPECT_EQ(queue.ownBytes(), other->size() + 3 * entry) << "the level costs its entries only";
    EXPECT_EQ(queue.waitingBytes(), other->size()) << "nor is it counted as waiting";
    EXPECT_EQ(queue.images(), 1u);
    EXPECT_TRUE(queue.levelAhead());
    queue.appendImage(nullptr);
    EXPECT_EQ(queue.images(), 1u) << "no image";

    // Written up to the middle of the image: it is still ahead.
    queue.consume(other->size() + image->size() / 2);
    EXPECT_EQ(queue.images(), 1u);
    EXPECT_EQ(queue.ownBytes(), 2 * entry);
    queue.consume(image->size() - image->size() / 2);
    EXPECT_EQ(queue.images(), 0u);
    EXPECT_TRUE(queue.levelAhead()) << "its backlog still is";
    EXPECT_EQ(drain(queue), Bytes(chunk->begin(), chunk->begin() + 600));
    EXPECT_FALSE(queue.levelAhead());
    EXPECT_EQ(queue.ownBytes(), 0u);
}

TEST(OutgoingQueueTest, HeldStatesAreReplacedByNewerOnesAndReleasedInSubjectOrder) {
    OutgoingQueue queue;
    const Bytes a1 = serverFrame(20, 0xA1), a2 = serverFrame(20, 0xA2), b1 = serverFrame(20, 0xB1),
                c1 = serverFrame(20, 0xC1), big = serverFrame(40, 0xEE), add = serverFrame(3, 0xAD);
    auto state = [&](int subject, bool hold, const Bytes& frame) {
        queue.appendState(subject, hold, frame.data(), 2, frame.data() + 2, frame.size() - 2);
    };
    state(7, false, a1);  // keeping up: queued like any frame
    EXPECT_FALSE(queue.holdsStates());
    state(9, true, b1);
    state(7, true, a1);
    state(7, true, a2);  // replaces a1, which is never sent
    state(7, false, a2);  // held already: replaced again, not queued behind it
    state(3, true, big);  // too large to hold
    state(128, true, c1);  // no such subject
    EXPECT_TRUE(queue.holdsStates());
    EXPECT_EQ(drain(queue), concat({a1, big, c1}));

    // A frame about subject 9 goes behind what is held of 9, and nothing
    // else is released with it.
    queue.releaseState(9);
    appendFrame(queue, add);
    EXPECT_EQ(drain(queue), concat({b1, add}));
    EXPECT_TRUE(queue.holdsStates());
    queue.releaseStates();
    EXPECT_FALSE(queue.holdsStates());
    EXPECT_EQ(drain(queue), a2);
    queue.releaseStates();
    EXPECT_FALSE(queue.writable());
}

TEST(OutgoingQueueTest, DroppingAfterTheCurrentFrameKeepsOnlyWhatCompletesIt) {
    const Bytes f1 = serverFrame(10, 1), f2 = serverFrame(300, 2), f3 = serverFrame(5, 3);
    const OutgoingQueue::Frame shared = std::make_shared<const Bytes>(serverFrame(2000, 4));
    const Bytes raw = {'H', 'T', 'T', 'P'};
    static const struct {
        const char* name;
        std::size_t written;  // bytes taken before the drop
        std::size_t kept;     // bytes left to send after it
    } cases[] = {
        {"nothing written: nothing left", 0, 0},
        {"inside the raw piece: its rest", 2, 2},
        {"at the end of the raw piece", 4, 0},
        {"inside the first frame", 4 + 5, 7},
        {"at the end of the first frame", 4 + 12, 0},
        {"inside the second frame", 4 + 12 + 100, 304 - 100},
        {"inside the shared frame", 4 + 12 + 304 + 7 + 10, 2004 - 10},
    };
    for (const auto& c : cases) {
        OutgoingQueue queue;
        queue.appendRaw(raw.data(), raw.size());
        appendFrame(queue, f1);
        appendFrame(queue, f2);
        appendFrame(queue, f3);
        queue.appendShared(shared);
        appendFrame(queue, f1);
        const uint8_t held[3] = {0x82, 1, 9};
        queue.appendState(2, true, held, 3, nullptr, 0);
        Bytes all = concat({raw, f1, f2, f3, *shared, f1});
        queue.consume(c.written);
        queue.dropAfterCurrentFrame();
        EXPECT_FALSE(queue.holdsStates()) << c.name;
        EXPECT_EQ(queue.waitingBytes(), c.kept) << c.name;
        EXPECT_EQ(drain(queue), Bytes(all.begin() + static_cast<std::ptrdiff_t>(c.written),
                                      all.begin() + static_cast<std::ptrdiff_t>(c.written + c.kept)))
            << c.name;
        EXPECT_EQ(queue.ownBytes(), 0u) << c.name;
    }
}

}  // namespace
