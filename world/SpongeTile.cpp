/*
 * Sponge behaviour: placement and every neighbour change run the same 5 × 5 × 5 sweep, which turns
 * any water or calm-water cell into air through Level::setTile.
 */
#include "world/SpongeTile.h"

#include "world/Level.h"

SpongeTile::SpongeTile(int id) : Tile(id) { texture = 48; }

void SpongeTile::neighborChanged(Level* level, int x, int y, int z, int) { checkSpongeEffect(level, x, y, z); }

void SpongeTile::onBlockAdded(Level* level, int x, int y, int z) { checkSpongeEffect(level, x, y, z); }

void SpongeTile::checkSpongeEffect(Level* level, int x, int y, int z) {
    const int water = Tile::water->id;
    const int calmWater = Tile::calmWater->id;
    for (int xx = x - 2; xx <= x + 2; ++xx) {
        for (int yy = y - 2; yy <= y + 2; ++yy) {
            for (int zz = z - 2; zz <= z + 2; ++zz) {
                int id = level->getTile(xx, yy, zz);
                // The cube includes the sponge's own cell, which never matches, and lava ids are
                // left untouched.
                if (id == water || id == calmWater) level->setTile(xx, yy, zz, 0);
            }
        }
    }
}
