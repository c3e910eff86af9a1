#pragma once

#include <memory>
#include <string>

#include "world/LevelLoaderListener.h"
#include "world/Timer.h"
#include "world/core_api.h"

class Level;
class LevelGen;

// The progress listener of the exported world functions: prints one line on
// standard output for every progress report, unfiltered. Used on the thread
// that generates.
class DummyListener : public LevelLoaderListener {
public:
    void beginLevelLoading(const char* title) override;
    void levelLoadUpdate(const char* status) override;
    // Prints "[LEVELGEN] <title> : <status> <percent>%" and flushes.
    void levelLoadProgress(int percent) override;

    std::string title;   // last text given to beginLevelLoading
    std::string status;  // last text given to levelLoadUpdate
};

// The object behind a handle of the exported world functions: one complete,
// independent world engine. Its level has no server; every stored change goes
// to blockChangedCallback instead, when one is set. Used by one thread at a
// time.
struct WorldGeneratorWrapper {
    // Builds the listener, the generator, an empty level and a 20 ticks per
    // second timer (reading `clock` when given, for tests; else the wall
    // clock), then installs the level's block-changed listener.
    // Throws std::bad_alloc when memory is exhausted.
    explicit WorldGeneratorWrapper(Timer::Clock clock = {});
    ~WorldGeneratorWrapper();

    WorldGeneratorWrapper(const WorldGeneratorWrapper&) = delete;
    WorldGeneratorWrapper& operator=(const WorldGeneratorWrapper&) = delete;

    // Declared first so that it is built before, and outlives, the generator
    // that keeps a plain pointer to it.
    std::unique_ptr<DummyListener> listener;
    std::unique_ptr<LevelGen> levelGen;
    std::unique_ptr<Level> level;
    std::unique_ptr<Timer> timer;
    BlockChangedCallback blockChangedCallback = nullptr;  // may be null
};
