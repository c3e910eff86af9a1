/*
 * Log tile whose getTexture gives end grain 21 on faces 0 and 1 and bark 20 elsewhere.
 */
#include "world/LogTile.h"

LogTile::LogTile(int id) : Tile(id) { texture = 20; }

int LogTile::getTexture(int face) { return face == 0 || face == 1 ? 21 : 20; }
