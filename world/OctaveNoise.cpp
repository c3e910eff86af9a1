#include "world/OctaveNoise.h"

#include <stdexcept>

#include "world/Random.h"

namespace {

// Validates before the member initialisers run, so nothing is drawn for a
// refused count.
int32_t checkedCount(int octaves) {
    if (octaves < 0) throw std::length_error("OctaveNoise: negative octave count");
    return octaves;
}

}  // namespace

OctaveNoise::OctaveNoise(Random& random, int octaves) : octaveCount(checkedCount(octaves)) {
    this->octaves.reserve(static_cast<size_t>(octaveCount));
    for (int32_t i = 0; i < octaveCount; ++i) this->octaves.push_back(std::make_unique<ImprovedNoise>(random));
}

OctaveNoise::~OctaveNoise() {
    for (auto& octave : octaves) octave.reset();
}

double OctaveNoise::compute(double x, double y) const {
    double sum = 0.0;
    double scale = 1.0;
    double inverse = 1.0;
    // scale is a power of two, so multiplying by its exact inverse gives the
    // same result as dividing, without the division's cost.
    for (int32_t i = 0; i < octaveCount; ++i) {
        sum += octaves[i]->compute(x * inverse, y * inverse) * scale;
        scale *= 2.0;
        inverse *= 0.5;
    }
    return sum;
}
