#pragma once

#include "world/Tile.h"

// A plant (bush, flowers, mushrooms): lets light through, is not solid, and
// dies at a tick unless its own cell is lit and grass or dirt lies below.
class Bush : public Tile {
public:
    Bush(int id, int texture);

    void tick(Level* level, int x, int y, int z, Random* random) override;
    bool blocksLight() override;
    bool isSolid() override;
};
