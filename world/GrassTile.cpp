#include "world/GrassTile.h"

#include "world/Level.h"
#include "world/Random.h"

GrassTile::GrassTile(int id) : Tile(id) { texture = 4; }

int GrassTile::getTexture(int face) {
    if (face == 1) return 0;
    if (face == 0) return 3;
    return 4;
}

void GrassTile::tick(Level* level, int x, int y, int z, Random* random) {
    if (!level->isLit(x, y + 1, z)) {
        level->setTile(x, y, z, Tile::dirt->id);
        return;
    }
    for (int i = 0; i < 4; ++i) {
        // All three draws happen on every try, in this order, whether or not
        // the try succeeds.
        int tx = x + random->nextInt(3) - 1;
        int ty = y + random->nextInt(5) - 3;
        int tz = z + random->nextInt(3) - 1;
        if (level->getTile(tx, ty, tz) == Tile::dirt->id && level->isLit(tx, ty + 1, tz)) {
            level->setTile(tx, ty, tz, Tile::grass->id);
        }
    }
}
