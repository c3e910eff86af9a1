/*
 * Evaluates warped noise with two lookups per point: warp first, then base at the shifted x.
 */
#include "world/CombinedNoise.h"

#include <utility>

CombinedNoise::CombinedNoise(std::unique_ptr<Noise> base, std::unique_ptr<Noise> warp)
    : base(std::move(base)), warp(std::move(warp)) {}

double CombinedNoise::compute(double x, double y) const {
    const double offset = warp->compute(x, y);
    return base->compute(x + offset, y);
}
