#include "world/LiquidTile.h"

#include "world/Level.h"

LiquidTile::LiquidTile(int id, int liquidType)
    : Tile(id), liquidType(liquidType), ownTileId(id), flowingTileId(id) {
    texture = liquidType == 2 ? 30 : 14;
    setShape(0.0f, -0.1f, 0.0f, 1.0f, 0.9f, 1.0f);
}

bool LiquidTile::shouldRenderFace(Level* level, int x, int y, int z, int layer, int face) {
    if (x < 0 || y < 0 || z < 0 || x >= level->width || y >= level->height || z >= level->depth) return false;
    if (liquidType == 1 && layer != 1) return false;
    int other = level->getTile(x, y, z);
    if (other == flowingTileId || other == ownTileId) return false;
    if (face == 1 && (level->getTile(x - 1, y, z) == 0 || level->getTile(x + 1, y, z) == 0 ||
                      level->getTile(x, y, z - 1) == 0 || level->getTile(x, y, z + 1) == 0)) {
        return true;
    }
    return Tile::shouldRenderFace(level, x, y, z, -1, face);
}

void LiquidTile::tick(Level* level, int x, int y, int z, Random*) {
    for (int below = y - 1;; --below) {
        if (level->getTile(x, below, z) != 0) break;
        // Below the bottom the cell reads as air but cannot be set, and the
        // sponge rule may store air instead of water: either ends the fall.
        if (!level->setTile(x, below, z, flowingTileId)) break;
        if (liquidType == 2) return;  // lava falls one cell per tick and does nothing else
    }
    tryFlow(level, x - 1, y, z);
    tryFlow(level, x + 1, y, z);
    tryFlow(level, x, y, z - 1);
    tryFlow(level, x, y, z + 1);
}

void LiquidTile::tryFlow(Level* level, int x, int y, int z) {
    if (level->getTile(x, y, z) != 0) return;
    if (liquidType == 1) {
        const int sponge = Tile::sponge->id;
        for (int xx = x - 2; xx <= x + 2; ++xx) {
            for (int yy = y - 2; yy <= y + 2; ++yy) {
                for (int zz = z - 2; zz <= z + 2; ++zz) {
                    if (level->getTile(xx, yy, zz) == sponge) return;
                }
            }
        }
    }
    if (level->setTile(x, y, z, flowingTileId)) level->addToTickNextTick(x, y, z, flowingTileId);
}

bool LiquidTile::mayPick() { return false; }

bool LiquidTile::blocksLight() { return true; }

bool LiquidTile::isSolid() { return false; }

bool LiquidTile::hardensNextTo(int changedId) const {
    if (liquidType == 1) return changedId == Tile::lava->id || changedId == Tile::calmLava->id;
    if (liquidType == 2) return changedId == Tile::water->id || changedId == Tile::calmWater->id;
    return false;
}

void LiquidTile::neighborChanged(Level* level, int x, int y, int z, int changedId) {
    if (hardensNextTo(changedId)) level->setTileNoUpdate(x, y, z, Tile::rock->id);
    // Scheduled even when the cell has just hardened: the entry no longer
    // matches the cell when it comes up and is dropped.
    level->addToTickNextTick(x, y, z, flowingTileId);
}

int LiquidTile::getLiquidType() { return liquidType; }

float LiquidTile::getBrightness(Level* level, int x, int y, int z) {
    if (liquidType == 2) return 100.0f;
    return level->getBrightness(x, y, z);
}
