/*
 * Holds the default tile behaviour and builds every tile object. Constructing a tile stores its
 * address in Tile::tiles at its id. The static objects below are built in id order within this
 * file, so they fill the lookup table before main runs. The named pointers give other code direct
 * access without an id lookup. The default hooks do nothing or describe a solid, pickable,
 * light-blocking, non-liquid block, and subclasses override the ones they need.
 */
#include "world/Tile.h"

#include "world/BushTile.h"
#include "world/CalmLiquidTile.h"
#include "world/FallingTile.h"
#include "world/GlassTile.h"
#include "world/GrassTile.h"
#include "world/Level.h"
#include "world/LiquidTile.h"
#include "world/LogTile.h"
#include "world/SpongeTile.h"
#include "world/TransparentTile.h"

// Zero-initialised before any constructor runs; each tile fills its own slot.
Tile* Tile::tiles[256] = {};

// Delegates with texture 0; subclasses such as LogTile and SpongeTile then set their own texture
// in their constructor bodies.
Tile::Tile(int id) : Tile(id, 0) {}

Tile::Tile(int id, int texture) : x0(0), y0(0), z0(0), x1(1), y1(1), z1(1), texture(texture), id(id) {
    // A later tile with the same id overwrites this slot; id must lie in 0 .. 255 to index the
    // 256-entry table.
    tiles[id] = this;
}

void Tile::setShape(float x0, float y0, float z0, float x1, float y1, float z1) {
    this->x0 = x0;
    this->y0 = y0;
    this->z0 = z0;
    this->x1 = x1;
    this->y1 = y1;
    this->z1 = z1;
}

// Only the neighbour's solidity decides here and the face is ignored; LiquidTile handles layer 1
// itself before falling back to this with layer -1.
bool Tile::shouldRenderFace(Level* level, int x, int y, int z, int layer, int) {
    if (layer == 1) return false;
    return !level->isSolidTile(x, y, z);
}

// Every face shares one texture unless a subclass overrides this, as LogTile does.
int Tile::getTexture(int) { return texture; }

void Tile::tick(Level*, int, int, int, Random*) {}

bool Tile::mayPick() { return true; }

bool Tile::blocksLight() { return true; }

bool Tile::isSolid() { return true; }

void Tile::neighborChanged(Level*, int, int, int, int) {}

int Tile::getLiquidType() { return 0; }

bool Tile::isCalmLiquid() { return false; }

void Tile::onBlockAdded(Level*, int, int, int) {}

float Tile::getBrightness(Level* level, int x, int y, int z) { return level->getBrightness(x, y, z); }

// The tiles themselves, built in increasing id during static initialisation.
// They live in this file, beside the pointers that name them, so that linking
// any user of Tile pulls them in.
namespace {

// The second argument is the texture index, e.g. rock is id 1 drawn with texture 1, cobblestone id
// 4 with texture 5.
Tile rockTile(1, 1);
GrassTile grassTile(2);
Tile dirtTile(3, 3);
Tile cobbleTile(4, 5);
Tile woodTile(5, 2);
Bush bushTile(6, 15);
Tile unbreakableTile(7, 17);
// For LiquidTile the second argument is the liquid type (1 water, 2 lava), and its constructor
// picks texture 14 or 30 itself.
LiquidTile waterTile(8, 1);
CalmLiquidTile calmWaterTile(9, 1);
LiquidTile lavaTile(10, 2);
CalmLiquidTile calmLavaTile(11, 2);
FallingTile gravelTile(12, 19);
FallingTile sandTile(13, 18);
// LogTile takes only the id and sets its texture in its own constructor.
LogTile logTile(14);
TransparentTile leavesTile(15, 22);
Tile goldOreTile(16, 32);
Tile ironOreTile(17, 33);
Tile coalOreTile(18, 34);
SpongeTile spongeTile(19);
GlassTile glassTile(20);
// Sixteen wool tiles, ids 21 to 36, use consecutive textures 64 to 79.
Tile woolTile1(21, 64);
Tile woolTile2(22, 65);
Tile woolTile3(23, 66);
Tile woolTile4(24, 67);
Tile woolTile5(25, 68);
Tile woolTile6(26, 69);
Tile woolTile7(27, 70);
Tile woolTile8(28, 71);
Tile woolTile9(29, 72);
Tile woolTile10(30, 73);
Tile woolTile11(31, 74);
Tile woolTile12(32, 75);
Tile woolTile13(33, 76);
Tile woolTile14(34, 77);
Tile woolTile15(35, 78);
Tile woolTile16(36, 79);
Bush redFlowerTile(37, 12);
Bush yellowFlowerTile(38, 13);
Bush redMushroomTile(39, 28);
Bush brownMushroomTile(40, 29);
Tile goldBlockTile(41, 40);

}  // namespace

// Other code takes ids from these pointers, e.g. Tile::sponge->id (19) in the water sponge check
// and Tile::rock->id (1) when water and lava harden.
Tile* const Tile::rock = &rockTile;
Tile* const Tile::grass = &grassTile;
Tile* const Tile::dirt = &dirtTile;
Tile* const Tile::cobblestone = &cobbleTile;
Tile* const Tile::wood = &woodTile;
Tile* const Tile::bush = &bushTile;
Tile* const Tile::unbreakable = &unbreakableTile;
Tile* const Tile::water = &waterTile;
Tile* const Tile::calmWater = &calmWaterTile;
Tile* const Tile::lava = &lavaTile;
Tile* const Tile::calmLava = &calmLavaTile;
Tile* const Tile::gravel = &gravelTile;
Tile* const Tile::sand = &sandTile;
Tile* const Tile::log = &logTile;
Tile* const Tile::leaves = &leavesTile;
Tile* const Tile::goldOre = &goldOreTile;
Tile* const Tile::ironOre = &ironOreTile;
Tile* const Tile::coalOre = &coalOreTile;
Tile* const Tile::sponge = &spongeTile;
Tile* const Tile::glass = &glassTile;
Tile* const Tile::wool1 = &woolTile1;
Tile* const Tile::wool2 = &woolTile2;
Tile* const Tile::wool3 = &woolTile3;
Tile* const Tile::wool4 = &woolTile4;
Tile* const Tile::wool5 = &woolTile5;
Tile* const Tile::wool6 = &woolTile6;
Tile* const Tile::wool7 = &woolTile7;
Tile* const Tile::wool8 = &woolTile8;
Tile* const Tile::wool9 = &woolTile9;
Tile* const Tile::wool10 = &woolTile10;
Tile* const Tile::wool11 = &woolTile11;
Tile* const Tile::wool12 = &woolTile12;
Tile* const Tile::wool13 = &woolTile13;
Tile* const Tile::wool14 = &woolTile14;
Tile* const Tile::wool15 = &woolTile15;
Tile* const Tile::wool16 = &woolTile16;
Tile* const Tile::redFlower = &redFlowerTile;
Tile* const Tile::yellowFlower = &yellowFlowerTile;
Tile* const Tile::redMushroom = &redMushroomTile;
Tile* const Tile::brownMushroom = &brownMushroomTile;
Tile* const Tile::goldBlock = &goldBlockTile;
