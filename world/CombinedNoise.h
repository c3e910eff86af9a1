#pragma once

#include <memory>

#include "world/Noise.h"

// A domain-warped noise: `base` evaluated with x shifted by the value of
// `warp` at the same point; y passes unchanged. Immutable once built; compute
// may run on any number of threads at once.
class CombinedNoise final : public Noise {
public:
    // Takes ownership of both noises (neither may be null).
    CombinedNoise(std::unique_ptr<Noise> base, std::unique_ptr<Noise> warp);

    // base(x + warp(x, y), y).
    double compute(double x, double y) const override;

    // Declared base first so that destruction releases warp before base.
    std::unique_ptr<Noise> base;
    std::unique_ptr<Noise> warp;
};
