#include "server/FairShare.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kStart = 7'000'000 * kMs;

TEST(FairShareTest, OneSenderAloneMayUseTheWholeShare) {
    FairShare share(1000, 10000);
    FairShare::Account alone;
    int64_t now = kStart;
    int went = 0;
    while (share.allows(alone, 100, now, 1)) {
        share.take(alone, 100, now, 1);
        ++went;
    }
    EXPECT_EQ(went, 100) << "the whole burst";
    // Then the whole rate: a line of 100 every 0.1 s.
    now += 100 * kMs;
    EXPECT_TRUE(share.allows(alone, 100, now, 1));
}

TEST(FairShareTest, FloodersSplitTheShareAndAPlayerWithinItsPartIsNeverRefused) {
    // The server's chat share: 32 KiB a second, 256 KiB at once. 120
    // flooders at their own limit (two lines of 130 bytes a second, after a
    // first burst of 40) beside a player who says a line of 170 a second,
    // for a minute: the player is never refused, and the flooders together
    // get no more than the share.
    FairShare share(32 * 1024, 256 * 1024);
    std::vector<FairShare::Account> flooders(120);
    FairShare::Account player;
    const int drawing = 121;
    double floodBytes = 0;
    double firstBurst = 0;
    int playerRefused = 0;
    for (int64_t ms = 0; ms < 60'000; ms += 50) {
        const int64_t now = kStart + ms * kMs;
        for (auto& flooder : flooders) {
            const int lines = ms == 0 ? 40 : ms % 500 == 0 ? 1 : 0;
            for (int i = 0; i < lines; ++i) {
                if (!share.allows(flooder, 130, now, drawing)) continue;
                share.take(flooder, 130, now, drawing);
                floodBytes += 130;
            }
        }
        if (ms == 0) firstBurst = floodBytes;
        if (ms % 1000 == 0) {
            if (share.allows(player, 170, now, drawing)) {
                share.take(player, 170, now, drawing);
            } else {
                ++playerRefused;
            }
        }
    }
    EXPECT_EQ(playerRefused, 0);
    // Each flooder asked for more than its part of the burst at the start,
    // and was cut to it.
    EXPECT_LE(firstBurst, 256 * 1024);
    EXPECT_LE(floodBytes, 256 * 1024 + 60 * 32 * 1024);
}

TEST(FairShareTest, ASenderPastItsPartWaitsForItToBePaidOffAtItsPartsRate) {
    // Four drawing: a part is 250 bytes at once and 25 a second.
    FairShare share(100, 1000);
    FairShare::Account account;
    int64_t now = kStart;
    ASSERT_TRUE(share.allows(account, 250, now, 4));
    share.take(account, 250, now, 4);
    EXPECT_FALSE(share.allows(account, 25, now, 4));
    EXPECT_FALSE(account.paidOff(now));
    now += 1000 * kMs;
    EXPECT_TRUE(share.allows(account, 25, now, 4));
    EXPECT_FALSE(share.allows(account, 26, now, 4));
    // Fewer drawing, a larger part.
    EXPECT_TRUE(share.allows(account, 26, now, 2));
    // The 225 bytes still owed are paid off from here at the part of two
    // drawing, 50 a second: in 4.5 s.
    EXPECT_TRUE(account.drawing(now));
    now += 4500 * kMs - kMs;
    EXPECT_FALSE(account.paidOff(now));
    now += kMs;
    EXPECT_TRUE(account.paidOff(now));
    now += FairShare::kDrawingNanos;
    EXPECT_FALSE(account.drawing(now));
}

TEST(FairShareTest, ALineLargerThanItsPartWaitsForFewerToDraw) {
    FairShare share(100, 1000);
    FairShare::Account account;
    const int64_t now = kStart;
    EXPECT_FALSE(share.allows(account, 150, now, 10)) << "a part of 100";
    EXPECT_TRUE(share.allows(account, 150, now, 5)) << "a part of 200";
}

TEST(FairShareTest, AllDrawsTogetherNeverExceedTwiceTheBurst) {
    // A hundred connections begin to draw one after another at the same
    // moment, each all it may: each finds a part of the burst over the
    // number drawing so far, larger for the first than what a hundred leave
    // each; the share still gives no more than twice its burst in all.
    FairShare share(100, 10000);
    std::vector<FairShare::Account> accounts(100);
    double drawn = 0;
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        const int drawing = static_cast<int>(i) + 1;
        while (share.allows(accounts[i], 40, kStart, drawing)) {
            share.take(accounts[i], 40, kStart, drawing);
            drawn += 40;
        }
    }
    EXPECT_LE(drawn, 2 * 10000);
    EXPECT_GT(drawn, 2 * 10000 - 40);
}

TEST(FairShareTest, FloodersThatBeginTogetherLeaveAPlayerItsPart) {
    // The server's chat share. 120 flooders begin one after another in the
    // same moment, each with the burst of its own budget (4 KiB); then a
    // player says a line. The flooders took more than the burst together,
    // the first of them parts larger than 120 leave, and the player's line
    // still goes.
    FairShare share(32 * 1024, 256 * 1024);
    std::vector<FairShare::Account> flooders(120);
    double drawn = 0;
    for (std::size_t i = 0; i < flooders.size(); ++i) {
        const int drawing = static_cast<int>(i) + 1;
        for (int line = 0; line < 32 && share.allows(flooders[i], 137, kStart, drawing); ++line) {
            share.take(flooders[i], 137, kStart, drawing);
            drawn += 137;
        }
    }
    EXPECT_GT(drawn, 256 * 1024);
    FairShare::Account player;
    EXPECT_TRUE(share.allows(player, 170, kStart, 121));
}

}  // namespace
