/*
 * Implements the plant tile: a tick clears it to air unless its cell is lit above grass or dirt.
 */
#include "world/BushTile.h"

#include "world/Level.h"

Bush::Bush(int id, int texture) : Tile(id, texture) {}

void Bush::tick(Level* level, int x, int y, int z, Random*) {
    int below = level->getTile(x, y - 1, z);
    if (level->isLit(x, y, z) && (below == Tile::grass->id || below == Tile::dirt->id)) return;
    level->setTile(x, y, z, 0);
}

bool Bush::blocksLight() { return false; }

bool Bush::isSolid() { return false; }
