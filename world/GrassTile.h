#pragma once

#include "world/Tile.h"

// Grass: turns back into dirt when the cell above is dark, and otherwise
// spreads onto lit dirt near it.
class GrassTile : public Tile {
public:
    explicit GrassTile(int id);

    // 0 on top, 3 on the bottom, 4 on the sides.
    int getTexture(int face) override;
    void tick(Level* level, int x, int y, int z, Random* random) override;
};
