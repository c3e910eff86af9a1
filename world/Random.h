#pragma once

#include <cstdint>
#include <random>

// The random source of the world engine and of the server's salt: one MT19937
// engine seeded from the system's entropy source. Draws are inline because
// generation and random ticks make millions of them. Not thread-safe: each
// instance is used by one thread at a time.
class Random {
public:
    // Seeds the engine with one 32-bit value from the system's entropy source.
    Random();
    // Seeds the engine with the given value, so tests can compare the draws
    // with the standard MT19937 sequence.
    explicit Random(uint32_t seed) : engine(seed) {}

    Random(const Random&) = delete;
    Random& operator=(const Random&) = delete;

    // An independent copy in the current state: it yields the same draws
    // this source will, for looking ahead without disturbing it.
    Random clone() const { return Random(*this, Cloning{}); }
    // Raw outputs taken so far (nextInt may take more than one).
    uint64_t draws() const { return taken; }
    // Takes n raw outputs and drops them.
    void skip(uint64_t n) {
        engine.discard(n);
        taken += n;
    }

    // Uniform over 0 .. n-1 for n >= 1 (multiply-and-reject, exactly
    // uniform); n == 0 yields one raw output as a signed value.
    int32_t nextInt(int32_t n) {
        const uint32_t m = static_cast<uint32_t>(n);
        if (m == 0) return static_cast<int32_t>(next());
        uint64_t product = static_cast<uint64_t>(next()) * m;
        uint32_t low = static_cast<uint32_t>(product);
        if (low < m) {
            const uint32_t threshold = (0u - m) % m;  // (2^32 - m) mod m
            while (low < threshold) {
                product = static_cast<uint64_t>(next()) * m;
                low = static_cast<uint32_t>(product);
            }
        }
        return static_cast<int32_t>(product >> 32);
    }

    // Uniform over [0, 1). The 128 largest outputs round to 2^32 and would
    // give 1.0, so they are redrawn rather than clamped.
    float nextFloat() {
        for (;;) {
            float value = static_cast<float>(next()) * 0x1p-32f;
            if (value != 1.0f) return value;
        }
    }

    // Uniform over the whole signed 32-bit range from exactly one output.
    int32_t nextFullInt() { return static_cast<int32_t>(next() ^ 0x80000000u); }

private:
    // The published MT19937 parameters over 32-bit words. std::mt19937 keeps
    // its state in uint_fast32_t, which is 64 bits wide here and makes the
    // state twice as large and every draw slower.
    using Engine = std::mersenne_twister_engine<uint32_t, 32, 624, 397, 31, 0x9908b0df, 11, 0xffffffff, 7,
                                                0x9d2c5680, 15, 0xefc60000, 18, 1812433253>;

    struct Cloning {};
    Random(const Random& other, Cloning) : engine(other.engine), taken(other.taken) {}

    uint32_t next() {
        ++taken;
        return engine();
    }

    Engine engine;
    uint64_t taken = 0;
};
