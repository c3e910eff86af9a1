#pragma once

#include <string>

#include "world/LevelLoaderListener.h"

// Logs the progress of a level generation on the console: one line for every
// report whose percent is a multiple of 10, showing the latest title and
// status. Lives on the stack of the generation it watches; used on that
// thread only.
class ConsoleLevelLoaderListener : public LevelLoaderListener {
public:
    // Keeps a copy of the text; null counts as "".
    void beginLevelLoading(const char* text) override;
    // Keeps a copy of the text; null counts as "".
    void levelLoadUpdate(const char* text) override;
    // Logs "[LEVELGEN] title : status percent%" for 0, 10, ... 100; nothing
    // for other percents.
    void levelLoadProgress(int percent) override;

    std::string title;
    std::string status;
};
