/*
 * Checks that LiveImages counts only the frames that something outside it still holds, and that it
 * reports room while fewer frames than its cap are alive.
 */
#include "server/LiveImages.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// A shared one-byte buffer, with the tag keeping frames apart.
LiveImages::Frame image(uint8_t tag) { return std::make_shared<const std::vector<uint8_t>>(1, tag); }

TEST(LiveImagesTest, NoRoomWhileTheCapOfImagesIsHeldAndRoomOnceOneIsSent) {
    LiveImages live(3);
    // Held as queues would hold them.
    std::vector<LiveImages::Frame> held = {image(1), image(2)};
    for (const auto& frame : held) live.add(frame);
    EXPECT_TRUE(live.hasRoom()) << "two alive: the third may be begun";
    held.push_back(image(3));
    live.add(held.back());
    EXPECT_FALSE(live.hasRoom());
    EXPECT_EQ(live.alive(), 3u);
    // Every queue has sent the oldest: it takes no place any more.
    held.erase(held.begin());
    EXPECT_TRUE(live.hasRoom());
    EXPECT_EQ(live.alive(), 2u);
}

TEST(LiveImagesTest, NullFramesAreIgnoredAndTheCapIsAtLeastOne) {
    LiveImages live(0);
    live.add(nullptr);
    EXPECT_EQ(live.alive(), 0u);
    EXPECT_TRUE(live.hasRoom());
    const LiveImages::Frame current = image(1);
    live.add(current);
    // The cap of 0 acts as 1, so a single live frame fills it.
    EXPECT_FALSE(live.hasRoom());
}

}  // namespace
