#include "world/Random.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// Finds a seed whose first MT19937 output satisfies `pred`, so a draw can be
// checked against a chosen raw output.
template <typename Pred>
uint32_t seedWhoseFirstOutput(Pred pred) {
    for (uint32_t seed = 1;; ++seed) {
        std::mt19937 e(seed);
        if (pred(static_cast<uint32_t>(e()))) return seed;
    }
}

TEST(RandomTest, DrawsFollowTheStandardSequence) {
    Random random(5489u);
    std::mt19937 reference(5489u);
    EXPECT_EQ(random.nextInt(0), static_cast<int32_t>(reference()));
    // The well-known 10000th output of MT19937 with the default seed.
    for (int i = 1; i < 9999; ++i) random.nextInt(0);
    EXPECT_EQ(static_cast<uint32_t>(random.nextInt(0)), 4123659995u);
}

TEST(RandomTest, TwoEntropySeededSourcesDiffer) {
    Random a, b;
    bool differ = false;
    for (int i = 0; i < 4 && !differ; ++i) differ = a.nextInt(0) != b.nextInt(0);
    EXPECT_TRUE(differ);
}

TEST(RandomTest, NextIntMultipliesAndRejects) {
    // nextInt(1) is always 0 and still consumes an output.
    Random one(7u);
    std::mt19937 reference(7u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(one.nextInt(1), 0);
        reference();
    }
    EXPECT_EQ(one.nextInt(0), static_cast<int32_t>(reference()));

    // nextInt(n) is the upper half of output * n when no rejection happens.
    Random r(11u);
    std::mt19937 e(11u);
    for (int32_t n : {2, 3, 6, 10, 100, 512, 1000000, 2147483647}) {
        uint64_t product = static_cast<uint64_t>(static_cast<uint32_t>(e())) * static_cast<uint32_t>(n);
        uint32_t threshold = (0u - static_cast<uint32_t>(n)) % static_cast<uint32_t>(n);
        ASSERT_GE(static_cast<uint32_t>(product), threshold) << "seed 11 hits a rejection; pick another";
        EXPECT_EQ(r.nextInt(n), static_cast<int32_t>(product >> 32)) << "n=" << n;
    }
}

TEST(RandomTest, NextIntTwoIsTheTopBit) {
    Random random(42u);
    std::mt19937 reference(42u);
    for (int i = 0; i < 1000; ++i) {
        uint32_t out = static_cast<uint32_t>(reference());
        ASSERT_EQ(random.nextInt(2), static_cast<int32_t>(out >> 31));
    }
}

TEST(RandomTest, NextIntRejectsLowProductsAndRedraws) {
    // For n = 2^31 + 1 the threshold is 2^31 - 1, so about half of all outputs
    // are rejected; compare with a direct implementation of the rule.
    const uint32_t m = 0x80000001u;
    Random random(3u);
    std::mt19937 reference(3u);
    int rejections = 0;
    for (int i = 0; i < 200; ++i) {
        uint64_t p = static_cast<uint64_t>(static_cast<uint32_t>(reference())) * m;
        uint32_t t = (0u - m) % m;
        while (static_cast<uint32_t>(p) < m && static_cast<uint32_t>(p) < t) {
            ++rejections;
            p = static_cast<uint64_t>(static_cast<uint32_t>(reference())) * m;
        }
        ASSERT_EQ(static_cast<uint32_t>(random.nextInt(static_cast<int32_t>(m))), static_cast<uint32_t>(p >> 32));
    }
    EXPECT_GT(rejections, 0);
}

TEST(RandomTest, NextIntZeroIsOneRawOutputAndCanBeNegative) {
    uint32_t seed = seedWhoseFirstOutput([](uint32_t out) { return out >= 0x80000000u; });
    Random random(seed);
    std::mt19937 reference(seed);
    int32_t value = random.nextInt(0);
    EXPECT_LT(value, 0);
    EXPECT_EQ(static_cast<uint32_t>(value), static_cast<uint32_t>(reference()));
}

TEST(RandomTest, NextFloatRedrawsOneAndScalesExactly) {
    // Seed 14784396 is the first whose first output (4294967279) rounds to
    // 2^32; searching for it takes a minute, so it is written down here.
    const uint32_t seed = 14784396u;
    std::mt19937 reference(seed);
    ASSERT_EQ(reference(), 4294967279u);
    uint32_t second = static_cast<uint32_t>(reference());
    Random random(seed);
    EXPECT_EQ(random.nextFloat(), static_cast<float>(second) * 0x1p-32f);

    Random many(1234u);
    for (int i = 0; i < 100000; ++i) {
        float f = many.nextFloat();
        ASSERT_GE(f, 0.0f);
        ASSERT_LT(f, 1.0f);
    }
}

TEST(RandomTest, NextFullIntInvertsTheTopBit) {
    Random random(77u);
    std::mt19937 reference(77u);
    bool negative = false, positive = false;
    for (int i = 0; i < 1000; ++i) {
        uint32_t out = static_cast<uint32_t>(reference());
        int32_t v = random.nextFullInt();
        ASSERT_EQ(static_cast<int64_t>(v), static_cast<int64_t>(out) - 2147483648LL);
        negative |= v < 0;
        positive |= v > 0;
    }
    EXPECT_TRUE(negative);
    EXPECT_TRUE(positive);
}

}  // namespace

namespace {

TEST(RandomCloneTest, ACloneLooksAheadWithoutDisturbingTheSourceAndSkipKeepsCount) {
    Random source(11u);
    source.nextInt(7);
    Random ahead = source.clone();
    EXPECT_EQ(ahead.draws(), source.draws());
    std::vector<int32_t> seen;
    for (int i = 0; i < 50; ++i) seen.push_back(ahead.nextInt(512));
    for (int i = 0; i < 50; ++i) ASSERT_EQ(source.nextInt(512), seen[i]) << "draw " << i;

    // Draws count raw outputs: a rejected output counts too.
    Random counted(3u);
    const uint64_t before = counted.draws();
    for (int i = 0; i < 200; ++i) counted.nextInt(static_cast<int32_t>(0x80000001u));
    EXPECT_GT(counted.draws() - before, 200u);

    // Skipping n outputs is drawing and dropping n.
    Random skipped(5u), drawn(5u);
    skipped.skip(1000);
    for (int i = 0; i < 1000; ++i) drawn.nextInt(0);
    EXPECT_EQ(skipped.draws(), drawn.draws());
    EXPECT_EQ(skipped.nextInt(0), drawn.nextInt(0));
}

}  // namespace
