#pragma once

#include "world/Tile.h"

// A tree trunk: end grain on top and bottom, bark on the sides.
class LogTile : public Tile {
public:
    explicit LogTile(int id);

    // 21 on the top and bottom faces, 20 on the sides.
    int getTexture(int face) override;
};
