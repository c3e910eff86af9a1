/*
 * Defines a tile that neither blocks light nor counts as solid.
 */
#include "world/TransparentTile.h"

TransparentTile::TransparentTile(int id, int texture) : Tile(id, texture) {}

bool TransparentTile::blocksLight() { return false; }

bool TransparentTile::isSolid() { return false; }
