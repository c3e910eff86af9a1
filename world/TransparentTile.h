#pragma once

#include "world/Tile.h"

// A block that lets light through and is not solid (leaves, and the base of
// glass).
class TransparentTile : public Tile {
public:
    TransparentTile(int id, int texture);

    bool blocksLight() override;
    bool isSolid() override;
};
