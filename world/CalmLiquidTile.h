#pragma once

#include "world/LiquidTile.h"

// Still water or lava. Never moves on a tick; turns into its flowing form
// when a side or the cell below becomes air, and hardens into rock when the
// other liquid comes next to it.
class CalmLiquidTile : public LiquidTile {
public:
    CalmLiquidTile(int id, int liquidType);

    void tick(Level* level, int x, int y, int z, Random* random) override;
    void neighborChanged(Level* level, int x, int y, int z, int changedId) override;
    bool isCalmLiquid() override;
};
