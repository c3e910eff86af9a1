/*
 * Keeps the latest title and status from the level loader and logs a progress line at each
 * multiple of 10 percent.
 */
#include "server/ConsoleLevelLoaderListener.h"

#include "common/Logger.h"

void ConsoleLevelLoaderListener::beginLevelLoading(const char* text) {
    title = text ? text : "";
}

void ConsoleLevelLoaderListener::levelLoadUpdate(const char* text) {
    status = text ? text : "";
}

void ConsoleLevelLoaderListener::levelLoadProgress(int percent) {
    if (percent % 10 != 0) return;
    Logger::logf(Logger::INFO, "[LEVELGEN] %s : %s %d%%\n", title.c_str(), status.c_str(), percent);
}
