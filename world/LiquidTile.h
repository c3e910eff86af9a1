#pragma once

#include "world/Tile.h"

// Flowing water or lava. A flowing cell moves only when it is ticked: it falls
// (water through the whole air run below, lava one cell), then spreads into
// the air beside it and schedules the new cells. Where water meets lava, the
// liquid that is touched hardens into rock.
class LiquidTile : public Tile {
public:
    LiquidTile(int id, int liquidType);

    bool shouldRenderFace(Level* level, int x, int y, int z, int layer, int face) override;
    void tick(Level* level, int x, int y, int z, Random* random) override;
    bool mayPick() override;
    bool blocksLight() override;
    bool isSolid() override;
    void neighborChanged(Level* level, int x, int y, int z, int changedId) override;
    int getLiquidType() override;
    float getBrightness(Level* level, int x, int y, int z) override;

    // One attempt to spread into the cell (x, y, z): only into air, and for
    // water only where no sponge lies within two cells.
    void tryFlow(Level* level, int x, int y, int z);

    int32_t liquidType;     // 1 water, 2 lava
    int32_t ownTileId;
    int32_t flowingTileId;  // the id placed when flowing and scheduled when disturbed

protected:
    // The touched liquid hardens when the changed neighbour is the other liquid.
    bool hardensNextTo(int changedId) const;
};
