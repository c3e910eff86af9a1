/*
 * Assembles one world engine behind an exported handle. Generation progress goes to standard
 * output, the generator reports to that printer, and the level's stored block changes are
 * forwarded to the handle's callback.
 */
#include "world/WorldGeneratorWrapper.h"

#include <cstdio>
#include <utility>

#include "world/Level.h"
#include "world/LevelGen.h"

namespace {

constexpr float kTicksPerSecond = 20.0f;

}  // namespace

void DummyListener::beginLevelLoading(const char* text) { title = text; }

void DummyListener::levelLoadUpdate(const char* text) { status = text; }

void DummyListener::levelLoadProgress(int percent) {
    // Straight to standard output, not through the server's logger: the
    // library runs inside other programs.
    std::printf("[LEVELGEN] %s : %s %d%%\n", title.c_str(), status.c_str(), percent);
    std::fflush(stdout);
}

WorldGeneratorWrapper::WorldGeneratorWrapper(Timer::Clock clock)
    : listener(std::make_unique<DummyListener>()),
      levelGen(std::make_unique<LevelGen>(listener.get())),
      level(std::make_unique<Level>()),
      timer(std::make_unique<Timer>(kTicksPerSecond, std::move(clock))) {
    // Reads blockChangedCallback at each change, so a callback set after construction still
    // applies; copying is deleted, which keeps the captured this valid.
    level->setBlockChangedListener([this](int x, int y, int z, int tileId) {
        if (blockChangedCallback) blockChangedCallback(x, y, z, tileId);
    });
}

WorldGeneratorWrapper::~WorldGeneratorWrapper() = default;
