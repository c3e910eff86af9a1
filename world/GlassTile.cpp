/*
 * Glass uses texture 49, and its face test defers to the base tile unless the cell queried holds
 * glass.
 */
#include "world/GlassTile.h"

#include "world/Level.h"

GlassTile::GlassTile(int id) : TransparentTile(id, 49) {}

bool GlassTile::shouldRenderFace(Level* level, int x, int y, int z, int layer, int face) {
    if (level->getTile(x, y, z) == id) return false;
    return Tile::shouldRenderFace(level, x, y, z, layer, face);
}
