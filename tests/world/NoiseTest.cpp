/*
 * Checks the noise types against independent expectations: ImprovedNoise against a full
 * three-dimensional reference evaluated at z = 0, OctaveNoise against sums of its own octaves, and
 * CombinedNoise against its base evaluated at a warped x. ImprovedNoise builds a 512-entry
 * permutation with 256 draws from the Random it is given, and OctaveNoise builds its octaves one
 * after another from the same source. Many tests build a twin Random with the same seed and
 * compare the next draw of each, which shows how many draws a constructor consumed. Probe noises
 * reveal the arguments and the destruction order of CombinedNoise.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "world/CombinedNoise.h"
#include "world/ImprovedNoise.h"
#include "world/OctaveNoise.h"
#include "world/Random.h"

namespace {

// The three-dimensional reference of improved gradient noise, written out in
// full so that the two-dimensional evaluation can be compared with it at z = 0.
struct Reference {
    // Held by reference, not copied. It needs 512 entries because the index p[AB + 1] can reach
    // 511.
    const std::vector<int32_t>& p;

    // Equal to 6t^5 - 15t^4 + 10t^3: 0 at t = 0, 1 at t = 1 and 0.5 at t = 0.5.
    static double fade(double t) { return t * t * t * (t * (t * 6 - 15) + 10); }
    static double lerp(double t, double a, double b) { return a + t * (b - a); }
    // The low four bits of the hash pick the two coordinates to add, and bits 0 and 1 pick their
    // signs. For example, hash 0 at (0.5, 0.5, 0) gives 0.5 + 0.5 = 1.0.
    static double grad(int hash, double x, double y, double z) {
        int h = hash & 15;
        double u = h < 8 ? x : y;
        double v = h < 4 ? y : h == 12 || h == 14 ? x : z;
        return ((h & 1) == 0 ? u : -u) + ((h & 2) == 0 ? v : -v);
    }
    double noise(double x, double y, double z) const {
        // floor, not truncation, so -0.5 lands in cell -1; the mask turns that into 255, and x
        // keeps the fraction 0.5.
        int X = static_cast<int>(std::floor(x)) & 255;
        int Y = static_cast<int>(std::floor(y)) & 255;
        int Z = static_cast<int>(std::floor(z)) & 255;
        x -= std::floor(x);
        y -= std::floor(y);
        z -= std::floor(z);
        double u = fade(x), v = fade(y), w = fade(z);
        // Hashes chain through p, column first, then row, then layer; each + 1 steps to the
        // neighbouring lattice line.
        int A = p[X] + Y, AA = p[A] + Z, AB = p[A + 1] + Z;
        int B = p[X + 1] + Y, BA = p[B] + Z, BB = p[B + 1] + Z;
        // Blends the eight corner gradients by the faded fractions. At z = 0, w = fade(0) = 0, so
        // only the first inner blend counts.
        return lerp(w,
                    lerp(v, lerp(u, grad(p[AA], x, y, z), grad(p[BA], x - 1, y, z)),
                         lerp(u, grad(p[AB], x, y - 1, z), grad(p[BB], x - 1, y - 1, z))),
                    lerp(v, lerp(u, grad(p[AA + 1], x, y, z - 1), grad(p[BA + 1], x - 1, y, z - 1)),
                         lerp(u, grad(p[AB + 1], x, y - 1, z - 1), grad(p[BB + 1], x - 1, y - 1, z - 1))));
    }
};

// A noise that records when it is destroyed.
class Probe final : public Noise {
public:
    // log is held by reference and must outlive the probe. compute returns value + x + 10y, so the
    // result shows which arguments arrived.
    Probe(std::vector<std::string>& log, std::string name, double value)
        : log(log), name(std::move(name)), value(value) {}
    // Appends its name on destruction, so the log shows the order in which owners free their
    // noises.
    ~Probe() override { log.push_back(name); }
    double compute(double x, double y) const override { return value + x + 10 * y; }

private:
    std::vector<std::string>& log;
    std::string name;
    double value;
};

// Points include negatives, near-lattice values and coordinates beyond 256, to exercise both floor
// and the mask.
const double kSamplePoints[][2] = {
    {0.5, 0.5},     {0.25, 0.75},  {-0.5, 0.5},   {-0.5, -0.5},    {3.7, -12.2},  {-255.9, 17.01},
    {100.3, 200.9}, {511.6, 0.01}, {-1000.4, 3.3}, {1.3 * 77, 1.3 * 401}, {-0.001, -0.999}, {254.5, 255.5},
};

}  // namespace

TEST(ImprovedNoiseTest, PermutationIsForwardShuffleWithExactly256Draws) {
    for (uint32_t seed : {1u, 42u, 123456789u}) {
        Random random(seed);
        Random twin(seed);
        ImprovedNoise noise(random);

        std::vector<int32_t> expected(256);
        for (int i = 0; i < 256; ++i) expected[i] = i;
        // Forward shuffle: slot i swaps with a slot in [i, 255] chosen by nextInt(256 - i), for
        // 256 draws, the last being nextInt(1).
        for (int i = 0; i < 256; ++i) std::swap(expected[i], expected[i + twin.nextInt(256 - i)]);

        // 512 entries: the shuffled 256 followed by a copy.
        ASSERT_EQ(noise.permutation.size(), 512u);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), noise.permutation.begin())) << "seed " << seed;
        // Both sources must now stand at the same place in their sequence.
        EXPECT_EQ(random.nextFullInt(), twin.nextFullInt()) << "seed " << seed;
    }
}

TEST(ImprovedNoiseTest, PermutationHoldsEachValueOnceAndRepeats) {
    Random random(7);
    for (int n = 0; n < 20; ++n) {
        ImprovedNoise noise(random);
        std::vector<int32_t> sorted(noise.permutation.begin(), noise.permutation.begin() + 256);
        std::sort(sorted.begin(), sorted.end());
        for (int i = 0; i < 256; ++i) ASSERT_EQ(sorted[i], i) << "noise " << n;
        // The second half repeats the first, so lookups up to index 511 need no extra wrap.
        for (int i = 0; i < 256; ++i) ASSERT_EQ(noise.permutation[256 + i], noise.permutation[i]) << "entry " << i;
    }
}

// Sharing one Random, the second noise draws the values that follow the first noise's 256.
TEST(ImprovedNoiseTest, NoisesBuiltInTurnGetDifferentPermutations) {
    Random random(99);
    ImprovedNoise first(random);
    ImprovedNoise second(random);
    EXPECT_NE(first.permutation, second.permutation);
}

TEST(ImprovedNoiseTest, ZeroAtEveryLatticePoint) {
    Random random(3);
    ImprovedNoise noise(random);
    // At integer coordinates every fraction is 0 and fade(0) = 0, so the result is the first
    // corner's gradient at offset zero, which is 0.
    for (int x = -300; x <= 300; x += 7)
        for (int y = -300; y <= 300; y += 11) ASSERT_EQ(noise.compute(x, y), 0.0) << x << ", " << y;
}

TEST(ImprovedNoiseTest, MatchesThreeDimensionalReferenceInPlaneZeroAndIsNotFlat) {
    Random random(5);
    ImprovedNoise noise(random);
    // The reference reads the noise's own permutation, so only the arithmetic is compared.
    const Reference reference{noise.permutation};
    double largest = 0.0;
    for (const auto& point : kSamplePoints) {
        const double value = noise.compute(point[0], point[1]);
        // Equal to the last bit: the gradient table and the fade must round
        // exactly as the reference does.
        EXPECT_EQ(value, reference.noise(point[0], point[1], 0.0)) << point[0] << ", " << point[1];
        largest = std::max(largest, std::fabs(value));
    }
    // Rules out a field that is nearly zero at every sample.
    EXPECT_GT(largest, 0.05);
}

TEST(ImprovedNoiseTest, NegativeCoordinatesWrapOntoTheLattice) {
    // floor rounds toward minus infinity and the mask maps -1 to lattice
    // column 255 with fraction 0.5, so the field repeats every 256 units.
    Random random(11);
    ImprovedNoise noise(random);
    // Fractions that survive the shift exactly, so the values must be equal.
    const double dyadicPoints[][2] = {{0.5, 0.5}, {-0.5, -0.25}, {3.75, -12.125}, {-255.875, 17.0625}, {100.3125, 7.5}};
    for (const auto& point : dyadicPoints) {
        const double x = point[0];
        const double y = point[1];
        const double value = noise.compute(x, y);
        // A shift of 256 is one lattice period and 512 is two; dyadic fractions keep x - 256
        // exact.
        EXPECT_EQ(noise.compute(x - 256.0, y), value) << x << ", " << y;
        EXPECT_EQ(noise.compute(x, y - 512.0), value) << x << ", " << y;
    }
    // -0.5 floors to -1, which the mask maps to 255 with fraction 0.5, the same as 255.5.
    EXPECT_EQ(noise.compute(-0.5, 0.25), noise.compute(255.5, 0.25));
    EXPECT_EQ(noise.compute(0.25, -0.5), noise.compute(0.25, 255.5));
}

TEST(ImprovedNoiseTest, HandComputedValueWithIdentityPermutation) {
    Random random(1);
    ImprovedNoise noise(random);
    // With p[i] = i & 255, each hash is simply the sum of lattice coordinates, which makes the
    // value computable by hand.
    for (int i = 0; i < 512; ++i) noise.permutation[i] = i & 255;
    // Corners (0,0), (1,0), (0,1), (1,1) get hashes 0, 1, 1, 2: gradients
    // 1.0, 1.0, -1.0 and 0.0 at the centre, blended half and half.
    EXPECT_DOUBLE_EQ(noise.compute(0.5, 0.5), 0.25);
}

TEST(OctaveNoiseTest, EightOctavesTake2048DrawsInOrder) {
    Random random(17);
    Random twin(17);
    // Each octave consumes 256 draws in turn, and the twin rebuilds them in the same order.
    OctaveNoise noise(random, 8);
    ASSERT_EQ(noise.octaveCount, 8);
    ASSERT_EQ(noise.octaves.size(), 8u);
    for (int i = 0; i < 8; ++i) {
        ImprovedNoise expected(twin);
        EXPECT_EQ(noise.octaves[i]->permutation, expected.permutation) << "octave " << i;
    }
    EXPECT_EQ(random.nextFullInt(), twin.nextFullInt());
}

TEST(OctaveNoiseTest, LaterOctavesAreBroaderAndWeightier) {
    Random random(19);
    OctaveNoise noise(random, 3);
    for (const auto& point : kSamplePoints) {
        const double x = point[0];
        const double y = point[1];
        // Octave i is evaluated at coordinates divided by 2^i and weighted by 2^i.
        const double expected = noise.octaves[0]->compute(x, y) + noise.octaves[1]->compute(x / 2, y / 2) * 2 +
                                noise.octaves[2]->compute(x / 4, y / 4) * 4;
        EXPECT_EQ(noise.compute(x, y), expected) << x << ", " << y;
    }
}

TEST(OctaveNoiseTest, ZeroAtOriginAndAtCoarseLatticePoints) {
    Random random(23);
    OctaveNoise noise(random, 8);
    EXPECT_EQ(noise.compute(0, 0), 0.0);
    // Multiples of 128 lie on the lattice of all eight octaves.
    EXPECT_EQ(noise.compute(128, -384), 0.0);
    EXPECT_NE(noise.compute(64.5, 17.25), 0.0);
}

TEST(OctaveNoiseTest, NoOctavesIsZeroEverywhere) {
    Random random(29);
    Random twin(29);
    // With no octaves the sum is empty and no draw is taken.
    OctaveNoise noise(random, 0);
    for (const auto& point : kSamplePoints) EXPECT_EQ(noise.compute(point[0], point[1]), 0.0);
    EXPECT_EQ(random.nextFullInt(), twin.nextFullInt());
}

TEST(OctaveNoiseTest, NegativeCountIsRefusedBeforeAnyDraw) {
    Random random(31);
    Random twin(31);
    // A negative count throws std::length_error, and the twin check shows that no draw was taken
    // first.
    EXPECT_THROW(OctaveNoise(random, -1), std::length_error);
    EXPECT_EQ(random.nextFullInt(), twin.nextFullInt());
}

TEST(CombinedNoiseTest, BaseIsEvaluatedAtTheWarpedX) {
    Random random(37);
    auto first = std::make_unique<OctaveNoise>(random, 8);
    auto second = std::make_unique<OctaveNoise>(random, 8);
    // The first argument is the base and the second the warp.
    const CombinedNoise combined(std::move(first), std::move(second));
    Random again(37);
    first = std::make_unique<OctaveNoise>(again, 8);
    second = std::make_unique<OctaveNoise>(again, 8);
    // Reseeding with 37 rebuilds the same two noises, now with their roles exchanged.
    const CombinedNoise swapped(std::move(second), std::move(first));

    bool differs = false;
    for (const auto& point : kSamplePoints) {
        const double x = point[0];
        const double y = point[1];
        const double value = combined.compute(x, y);
        EXPECT_EQ(value, combined.base->compute(x + combined.warp->compute(x, y), y)) << x << ", " << y;
        differs = differs || swapped.compute(x, y) != value;
    }
    // At least one sample must change when the roles swap, so the order of the arguments matters.
    EXPECT_TRUE(differs);
}

TEST(CombinedNoiseTest, OnlyXIsDisplaced) {
    std::vector<std::string> log;
    // y reaches both noises unchanged; only x is shifted by the warp.
    CombinedNoise combined(std::make_unique<Probe>(log, "base", 0.0), std::make_unique<Probe>(log, "warp", 5.0));
    // warp(1, 2) = 5 + 1 + 20 = 26; base(1 + 26, 2) = 27 + 20.
    EXPECT_EQ(combined.compute(1.0, 2.0), 47.0);
}

TEST(CombinedNoiseTest, DestroysWarpBeforeBase) {
    std::vector<std::string> log;
    {
        // Destroyed at the closing brace; the log must show warp freed before base.
        CombinedNoise combined(std::make_unique<Probe>(log, "base", 0.0), std::make_unique<Probe>(log, "warp", 0.0));
    }
    EXPECT_EQ(log, (std::vector<std::string>{"warp", "base"}));
}
