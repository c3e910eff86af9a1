#pragma once

#include <cstdint>
#include <vector>

#include "world/Noise.h"

class Random;

// Single-frequency gradient noise (the improved variant with the quintic fade)
// evaluated in the plane z = 0, over a permutation of its own. Immutable once
// built; compute may run on any number of threads at once.
class ImprovedNoise final : public Noise {
public:
    // Fills and shuffles the permutation with exactly 256 nextInt draws from
    // `random`, which is only used during construction.
    explicit ImprovedNoise(Random& random);

    // Value at (x, y, 0), within about -1 .. 1; 0 at every lattice point.
    // x and y must lie within the 32-bit integer range.
    // Inline and allocation-free: the generator calls it tens of millions of
    // times per world.
    double compute(double x, double y) const override {
        const int32_t floorX = floorToInt(x);
        const int32_t floorY = floorToInt(y);
        // The mask maps any lattice index, negative ones included, into
        // 0 .. 255; the doubled table then needs no wrap for index + 1.
        const int32_t X = floorX & 255;
        const int32_t Y = floorY & 255;
        const double fx = x - floorX;
        const double fy = y - floorY;
        const double u = fade(fx);
        const double v = fade(fy);
        const int32_t* p = permutation.data();
        const int32_t A = p[X] + Y;
        const int32_t B = p[X + 1] + Y;
        return lerp(v,
                    lerp(u, grad(p[p[A]], fx, fy), grad(p[p[B]], fx - 1.0, fy)),
                    lerp(u, grad(p[p[A + 1]], fx, fy - 1.0), grad(p[p[B + 1]], fx - 1.0, fy - 1.0)));
    }

    // Entries 0 .. 255 are a permutation of 0 .. 255; entries 256 .. 511
    // repeat them.
    std::vector<int32_t> permutation;

private:
    // floor for coordinates within the 32-bit range, without the library
    // call that std::floor costs on baseline x86-64.
    static int32_t floorToInt(double v) {
        const int32_t truncated = static_cast<int32_t>(v);
        return v < truncated ? truncated - 1 : truncated;
    }
    // The cube is formed first and multiplies the polynomial as one factor,
    // as in the reference; multiplying by t three times in turn rounds
    // differently in the last bit.
    static double fade(double t) {
        const double cube = t * t * t;
        return ((6.0 * t - 15.0) * t + 10.0) * cube;
    }
    static double lerp(double t, double a, double b) { return a + t * (b - a); }

    // The gradient of the three-dimensional reference with z = 0. By the low
    // four bits of the hash the reference picks x or y as its first term and
    // y, x or the vanished z as its second, negated by bits 0 and 1; every
    // choice is a coefficient of -1, 0 or 1 on x and on y, looked up here
    // instead of branched on, since the hashes are random and branches on
    // them mispredict. The products and sums are exact, so the values equal
    // the reference's.
    static double grad(int32_t hash, double x, double y) {
        static constexpr double kX[16] = {1, -1, 1, -1, 1, -1, 1, -1, 0, 0, 0, 0, 1, 0, -1, 0};
        static constexpr double kY[16] = {1, 1, -1, -1, 0, 0, 0, 0, 1, -1, 1, -1, 1, -1, 1, -1};
        const int32_t h = hash & 15;
        return kX[h] * x + kY[h] * y;
    }
};
