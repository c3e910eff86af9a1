#pragma once

#include "world/Tile.h"

// Clears water and calm water (not lava) within two cells in every axis when
// placed and whenever a neighbour changes.
class SpongeTile : public Tile {
public:
    explicit SpongeTile(int id);

    void neighborChanged(Level* level, int x, int y, int z, int changedId) override;
    void onBlockAdded(Level* level, int x, int y, int z) override;

    // Sets every water or calm-water cell of the 5 x 5 x 5 cube around
    // (x, y, z) to air through Level::setTile.
    void checkSpongeEffect(Level* level, int x, int y, int z);
};
