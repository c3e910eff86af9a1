/*
 * Implements still liquid. It does nothing on a tick; a neighbour change either hardens it into
 * rock or turns it into its flowing id with a tick scheduled.
 */
#include "world/CalmLiquidTile.h"

#include "world/Level.h"

CalmLiquidTile::CalmLiquidTile(int id, int liquidType) : LiquidTile(id, liquidType) {
    ownTileId = id;
    // The flowing form's id must be exactly one below the calm id.
    flowingTileId = id - 1;
}

void CalmLiquidTile::tick(Level*, int, int, int, Random*) {}

void CalmLiquidTile::neighborChanged(Level* level, int x, int y, int z, int changedId) {
    // The cell above is not looked at: air appearing over a lake leaves it calm.
    bool exposed = level->getTile(x - 1, y, z) == 0 || level->getTile(x + 1, y, z) == 0 ||
                   level->getTile(x, y, z - 1) == 0 || level->getTile(x, y, z + 1) == 0 ||
                   level->getTile(x, y - 1, z) == 0;
    // Hardening is tested first, so a change that both exposes the cell and hardens it yields
    // rock.
    if (hardensNextTo(changedId)) {
        level->setTileNoUpdate(x, y, z, Tile::rock->id);
        return;
    }
    if (exposed) {
        level->setTileNoUpdate(x, y, z, flowingTileId);
        // setTileNoUpdate notifies no one, so the queued tick is what makes the flowing form act.
        level->addToTickNextTick(x, y, z, flowingTileId);
    }
}

bool CalmLiquidTile::isCalmLiquid() { return true; }
