#pragma once

#include "world/LevelLoaderListener.h"

// A generation's progress, heard and dropped: the benchmarks time or measure
// the generation, not its console output, and the tests need only the level.
class SilentListener final : public LevelLoaderListener {
public:
    void beginLevelLoading(const char*) override {}
    void levelLoadUpdate(const char*) override {}
    void levelLoadProgress(int) override {}
};
