/*
 * Seeds each default-constructed Random from one std::random_device draw.
 */
#include "world/Random.h"

namespace {

uint32_t entropySeed() {
    std::random_device device;
    return static_cast<uint32_t>(device());
}

}  // namespace

Random::Random() : engine(entropySeed()) {}
