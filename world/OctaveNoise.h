#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "world/ImprovedNoise.h"
#include "world/Noise.h"

class Random;

// A sum of ImprovedNoise octaves, each at half the frequency and twice the
// weight of the one before, so the broadest octaves dominate. Immutable once
// built; compute may run on any number of threads at once.
class OctaveNoise final : public Noise {
public:
    // Builds `octaves` ImprovedNoise objects one after another from `random`
    // (256 nextInt draws each). Throws std::length_error, before drawing
    // anything, when `octaves` is negative; 0 octaves gives a field that is 0
    // everywhere.
    OctaveNoise(Random& random, int octaves);

    // Destroys the octaves in order, octave 0 first.
    ~OctaveNoise() override;

    OctaveNoise(const OctaveNoise&) = delete;
    OctaveNoise& operator=(const OctaveNoise&) = delete;

    // For 8 octaves the result lies within about -255 .. 255.
    double compute(double x, double y) const override;

    std::vector<std::unique_ptr<ImprovedNoise>> octaves;  // octave 0 first
    int32_t octaveCount;
};
