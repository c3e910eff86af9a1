#include "world/FallingTile.h"

#include "world/Level.h"

FallingTile::FallingTile(int id, int texture) : Tile(id, texture) {}

void FallingTile::neighborChanged(Level* level, int x, int y, int z, int) { tryFall(level, x, y, z); }

void FallingTile::onBlockAdded(Level* level, int x, int y, int z) { tryFall(level, x, y, z); }

void FallingTile::tryFall(Level* level, int x, int y, int z) {
    int target = y;
    while (target > 0 && level->getTile(x, target - 1, z) == 0) --target;
    // The swap notifies the old cell's neighbours with air first, so a tile
    // resting on this one falls next, within this call.
    if (target != y) level->swap(x, y, z, x, target, z);
}
