#pragma once

#include <cstdint>

class Level;
class Random;

// One kind of block. Each tile id 1 to 41 has exactly one Tile object, built
// during static initialisation and alive for the whole run; the level stores
// only ids and looks the object up in Tile::tiles when it needs a behaviour.
// Tiles hold no mutable state after start-up, so any thread may read them;
// their hooks change the level they are given, on the thread that changes or
// ticks that level.
//
// Tiles are never destroyed through a base pointer, so there is no virtual
// destructor.
class Tile {
public:
    // Both register the new tile in Tile::tiles at index id, replacing any
    // earlier entry. The box starts as the whole cell.
    explicit Tile(int id);
    Tile(int id, int texture);

    Tile(const Tile&) = delete;
    Tile& operator=(const Tile&) = delete;

    // Stores the tile's box within its cell.
    virtual void setShape(float x0, float y0, float z0, float x1, float y1, float z1);
    // Whether the face towards cell (x, y, z) is drawn: false in layer 1,
    // otherwise true unless that cell is solid. Describes the tile for a
    // client; the server never calls it.
    virtual bool shouldRenderFace(Level* level, int x, int y, int z, int layer, int face);
    // Texture index of a face (0 bottom, 1 top).
    virtual int getTexture(int face);
    // Scheduled or random tick of the tile at (x, y, z); random is the
    // level's own source. Does nothing by default.
    virtual void tick(Level* level, int x, int y, int z, Random* random);
    // Whether a player may pick the tile; true by default. Describes the tile
    // for a client; the server never asks.
    virtual bool mayPick();
    // Whether the tile darkens the cells below it; true by default. The
    // level's light depths are built from it.
    virtual bool blocksLight();
    // Whether the tile fills its cell; true by default. Faces towards a solid
    // cell are hidden.
    virtual bool isSolid();
    // A neighbour of the tile at (x, y, z) now holds changedId.
    virtual void neighborChanged(Level* level, int x, int y, int z, int changedId);
    // 0 for no liquid, 1 water, 2 lava.
    virtual int getLiquidType();
    // Whether the tile is the still form of a liquid; false by default.
    // Describes the tile for a client; the server never asks.
    virtual bool isCalmLiquid();
    // The tile has just been stored at (x, y, z) by Level::setTile.
    virtual void onBlockAdded(Level* level, int x, int y, int z);
    // Brightness of the tile at (x, y, z) for a client: the level's own by
    // default. The server never asks.
    virtual float getBrightness(Level* level, int x, int y, int z);

    // The box within the cell, corner (x0, y0, z0) to corner (x1, y1, z1).
    float x0, y0, z0, x1, y1, z1;
    int32_t texture;
    int32_t id;  // also the index in Tile::tiles

    // Indexed by tile id; null for air (0) and for ids 42 to 255, which have
    // no behaviour. Filled during static initialisation, never changed after.
    static Tile* tiles[256];

    // The static tile objects; each pointer holds its address from program
    // load on, so it may be read before the objects are constructed (only
    // the object's fields need the constructor to have run).
    static Tile* const rock;
    static Tile* const grass;
    static Tile* const dirt;
    static Tile* const cobblestone;
    static Tile* const wood;
    static Tile* const bush;
    static Tile* const unbreakable;
    static Tile* const water;
    static Tile* const calmWater;
    static Tile* const lava;
    static Tile* const calmLava;
    static Tile* const gravel;
    static Tile* const sand;
    static Tile* const log;
    static Tile* const leaves;
    static Tile* const goldOre;
    static Tile* const ironOre;
    static Tile* const coalOre;
    static Tile* const sponge;
    static Tile* const glass;
    static Tile* const wool1;
    static Tile* const wool2;
    static Tile* const wool3;
    static Tile* const wool4;
    static Tile* const wool5;
    static Tile* const wool6;
    static Tile* const wool7;
    static Tile* const wool8;
    static Tile* const wool9;
    static Tile* const wool10;
    static Tile* const wool11;
    static Tile* const wool12;
    static Tile* const wool13;
    static Tile* const wool14;
    static Tile* const wool15;
    static Tile* const wool16;
    static Tile* const redFlower;
    static Tile* const yellowFlower;
    static Tile* const redMushroom;
    static Tile* const brownMushroom;
    static Tile* const goldBlock;
};
