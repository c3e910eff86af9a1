#pragma once

#include "world/Tile.h"

// Sand and gravel: when placed or disturbed, drop in one step through the run
// of air below them.
class FallingTile : public Tile {
public:
    FallingTile(int id, int texture);

    void neighborChanged(Level* level, int x, int y, int z, int changedId) override;
    void onBlockAdded(Level* level, int x, int y, int z) override;

    // Swaps the tile at (x, y, z) with the lowest air cell of the air run
    // directly below it (down to y = 0); nothing when the cell below is not air.
    void tryFall(Level* level, int x, int y, int z);
};
