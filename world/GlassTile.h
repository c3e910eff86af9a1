#pragma once

#include "world/TransparentTile.h"

// Glass: transparent, and hides the faces between two glass cells.
class GlassTile : public TransparentTile {
public:
    explicit GlassTile(int id);

    bool shouldRenderFace(Level* level, int x, int y, int z, int layer, int face) override;
};
