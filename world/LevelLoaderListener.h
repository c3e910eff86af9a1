#pragma once

// Receives the progress of a level generation: a title once, then status
// texts and percents. The texts passed are literals that stay valid for the
// whole run. Called on the generating thread only.
class LevelLoaderListener {
public:
    virtual ~LevelLoaderListener() = default;

    virtual void beginLevelLoading(const char* title) = 0;
    virtual void levelLoadUpdate(const char* status) = 0;
    virtual void levelLoadProgress(int percent) = 0;
};
