#include "server/LiveImages.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

LiveImages::Frame image(uint8_t tag) { return std::make_shared<const std::vector<uint8_t>>(1, tag); }

TEST(LiveImagesTest, MakesRoomByGivingUpTheOldestStillHeld) {
    LiveImages live(3);
    // Held as queues would hold them.
    std::vector<LiveImages::Frame> held = {image(1), image(2)};
    for (const auto& frame : held) live.add(frame);
    // Two alive and one to come: the cap of three is met, not passed.
    EXPECT_TRUE(live.makeRoom().empty());

    held.push_back(image(3));
    live.add(held.back());
    const std::vector<LiveImages::Frame> evicted = live.makeRoom();
    ASSERT_EQ(evicted.size(), 1u);
    EXPECT_EQ(evicted[0], held[0]);
    EXPECT_EQ(live.alive(), 2u);
}

TEST(LiveImagesTest, ImagesNoQueueHoldsAnyMoreTakeNoPlace) {
    LiveImages live(2);
    {
        const LiveImages::Frame sent = image(1);
        live.add(sent);
    }  // every queue has sent it
    const LiveImages::Frame current = image(2);
    live.add(current);
    EXPECT_EQ(live.alive(), 1u);
    EXPECT_TRUE(live.makeRoom().empty());

    // With the cap at one, even the current image must go before a new one.
    LiveImages single(1);
    single.add(current);
    EXPECT_EQ(single.makeRoom(), std::vector<LiveImages::Frame>{current});
    EXPECT_EQ(single.alive(), 0u);
}

TEST(LiveImagesTest, NullFramesAreIgnored) {
    LiveImages live(1);
    live.add(nullptr);
    EXPECT_EQ(live.alive(), 0u);
    EXPECT_TRUE(live.makeRoom().empty());
}

}  // namespace
