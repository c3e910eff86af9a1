#include "world/ImprovedNoise.h"

#include <utility>

#include "world/Random.h"

ImprovedNoise::ImprovedNoise(Random& random) : permutation(512) {
    for (int32_t i = 0; i < 256; ++i) permutation[i] = i;
    // Forward Fisher-Yates. The last step draws nextInt(1), always 0, but it
    // still consumes an output so every noise takes exactly 256 draws.
    for (int32_t i = 0; i < 256; ++i) {
        const int32_t j = i + random.nextInt(256 - i);
        std::swap(permutation[i], permutation[j]);
    }
    for (int32_t i = 0; i < 256; ++i) permutation[256 + i] = permutation[i];
}
