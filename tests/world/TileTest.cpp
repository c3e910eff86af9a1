/*
 * Checks every registered tile against a fixed table of expected properties, then checks single
 * behaviours: the liquid boxes, the flowing form of each liquid, the textures of each face, hooks
 * that do nothing, hiding faces through shouldRenderFace, and brightness. kTiles is the table the
 * registry tests walk. Ids 1 to 41 must sit at their own index in Tile::tiles, and all other slots
 * must be null.
 */
#include "world/Tile.h"

#include <gtest/gtest.h>

#include "WorldTestSupport.h"
#include "world/Level.h"
#include "world/LiquidTile.h"

namespace {

using worldtest::fill;

// Holds one expected row of the registry. In the table, liquidType 0 means no liquid, 1 means
// water and 2 means lava.
struct TileRow {
    Tile* tile;
    int id;
    int texture;
    bool solid;
    bool blocksLight;
    int liquidType;
    bool calm;
    bool mayPick;
};

// The ids run 1 to 41 in order. A new tile needs a row here, and the size check and the null scan
// starting at 42 must move with it.
const TileRow kTiles[] = {
    {Tile::rock, 1, 1, true, true, 0, false, true},
    {Tile::grass, 2, 4, true, true, 0, false, true},
    {Tile::dirt, 3, 3, true, true, 0, false, true},
    {Tile::cobblestone, 4, 5, true, true, 0, false, true},
    {Tile::wood, 5, 2, true, true, 0, false, true},
    {Tile::bush, 6, 15, false, false, 0, false, true},
    {Tile::unbreakable, 7, 17, true, true, 0, false, true},
    {Tile::water, 8, 14, false, true, 1, false, false},
    {Tile::calmWater, 9, 14, false, true, 1, true, false},
    {Tile::lava, 10, 30, false, true, 2, false, false},
    {Tile::calmLava, 11, 30, false, true, 2, true, false},
    {Tile::gravel, 12, 19, true, true, 0, false, true},
    {Tile::sand, 13, 18, true, true, 0, false, true},
    {Tile::log, 14, 20, true, true, 0, false, true},
    {Tile::leaves, 15, 22, false, false, 0, false, true},
    {Tile::goldOre, 16, 32, true, true, 0, false, true},
    {Tile::ironOre, 17, 33, true, true, 0, false, true},
    {Tile::coalOre, 18, 34, true, true, 0, false, true},
    {Tile::sponge, 19, 48, true, true, 0, false, true},
    {Tile::glass, 20, 49, false, false, 0, false, true},
    {Tile::wool1, 21, 64, true, true, 0, false, true},
    {Tile::wool2, 22, 65, true, true, 0, false, true},
    {Tile::wool3, 23, 66, true, true, 0, false, true},
    {Tile::wool4, 24, 67, true, true, 0, false, true},
    {Tile::wool5, 25, 68, true, true, 0, false, true},
    {Tile::wool6, 26, 69, true, true, 0, false, true},
    {Tile::wool7, 27, 70, true, true, 0, false, true},
    {Tile::wool8, 28, 71, true, true, 0, false, true},
    {Tile::wool9, 29, 72, true, true, 0, false, true},
    {Tile::wool10, 30, 73, true, true, 0, false, true},
    {Tile::wool11, 31, 74, true, true, 0, false, true},
    {Tile::wool12, 32, 75, true, true, 0, false, true},
    {Tile::wool13, 33, 76, true, true, 0, false, true},
    {Tile::wool14, 34, 77, true, true, 0, false, true},
    {Tile::wool15, 35, 78, true, true, 0, false, true},
    {Tile::wool16, 36, 79, true, true, 0, false, true},
    {Tile::redFlower, 37, 12, false, false, 0, false, true},
    {Tile::yellowFlower, 38, 13, false, false, 0, false, true},
    {Tile::redMushroom, 39, 28, false, false, 0, false, true},
    {Tile::brownMushroom, 40, 29, false, false, 0, false, true},
    {Tile::goldBlock, 41, 40, true, true, 0, false, true},
};

TEST(TileTest, RegistryHoldsTheFortyOneTilesAndNothingElse) {
    ASSERT_EQ(std::size(kTiles), 41u);
    for (const TileRow& row : kTiles) {
        SCOPED_TRACE("id " + std::to_string(row.id));
        ASSERT_NE(row.tile, nullptr);
        EXPECT_EQ(row.tile->id, row.id);
        EXPECT_EQ(Tile::tiles[row.id], row.tile);
        EXPECT_EQ(row.tile->texture, row.texture);
        EXPECT_EQ(row.tile->isSolid(), row.solid);
        EXPECT_EQ(row.tile->blocksLight(), row.blocksLight);
        EXPECT_EQ(row.tile->getLiquidType(), row.liquidType);
        EXPECT_EQ(row.tile->isCalmLiquid(), row.calm);
        EXPECT_EQ(row.tile->mayPick(), row.mayPick);
    }
    // Id 0, used as air throughout these tests, has no Tile object.
    EXPECT_EQ(Tile::tiles[0], nullptr);
    for (int id = 42; id < 256; ++id) EXPECT_EQ(Tile::tiles[id], nullptr) << "id " << id;
}

// Liquid boxes are lowered by a tenth, so y runs from -0.1 to 0.9. Every other tile's box is the
// unit cube.
TEST(TileTest, OnlyTheLiquidsHaveALoweredBox) {
    for (const TileRow& row : kTiles) {
        SCOPED_TRACE("id " + std::to_string(row.id));
        const Tile& t = *row.tile;
        const bool liquid = row.liquidType != 0;
        EXPECT_FLOAT_EQ(t.x0, 0.0f);
        EXPECT_FLOAT_EQ(t.y0, liquid ? -0.1f : 0.0f);
        EXPECT_FLOAT_EQ(t.z0, 0.0f);
        EXPECT_FLOAT_EQ(t.x1, 1.0f);
        EXPECT_FLOAT_EQ(t.y1, liquid ? 0.9f : 1.0f);
        EXPECT_FLOAT_EQ(t.z1, 1.0f);
    }
}

// A calm liquid points to its flowing id (9 to 8, 11 to 10). A flowing liquid points to itself.
TEST(TileTest, LiquidsKnowTheirFlowingForm) {
    const struct {
        Tile* tile;
        int ownId, flowingId;
    } cases[] = {{Tile::water, 8, 8}, {Tile::calmWater, 9, 8}, {Tile::lava, 10, 10}, {Tile::calmLava, 11, 10}};
    for (const auto& c : cases) {
        auto* liquid = static_cast<LiquidTile*>(c.tile);
        EXPECT_EQ(liquid->ownTileId, c.ownId);
        EXPECT_EQ(liquid->flowingTileId, c.flowingId) << "id " << c.ownId;
    }
}

// Grass shows texture 0 on its top (face 1), 3 on its bottom (face 0) and 4 on its sides. Log
// shows 21 on both ends and 20 on its sides. Rock shows 1 on every face.
TEST(TileTest, FaceTexturesOfGrassAndLog) {
    const struct {
        Tile* tile;
        int face, texture;
    } cases[] = {
        {Tile::grass, 1, 0}, {Tile::grass, 0, 3}, {Tile::grass, 2, 4}, {Tile::grass, 5, 4},
        {Tile::log, 1, 21},  {Tile::log, 0, 21},  {Tile::log, 2, 20},  {Tile::log, 5, 20},
        {Tile::rock, 1, 1},  {Tile::rock, 3, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.tile->getTexture(c.face), c.texture) << "tile " << c.tile->id << " face " << c.face;
}

// Rock's tick, onBlockAdded and neighborChanged must report nothing to the server and queue no
// tick.
TEST(TileTest, PlainTileHooksChangeNothing) {
    Level level;
    fill(level, 4, 4, 4, 1);
    worldtest::RecordingServer server;
    level.server = &server;
    Random random(1u);
    Tile::rock->tick(&level, 1, 1, 1, &random);
    Tile::rock->onBlockAdded(&level, 1, 1, 1);
    Tile::rock->neighborChanged(&level, 1, 1, 1, 0);
    EXPECT_TRUE(server.updates.empty());
    EXPECT_TRUE(level.tickQueue.empty());
}

// Rock draws only in layer 0, shows its face toward air, glass or water, and hides it toward rock.
// Glass hides its face toward glass and toward rock.
TEST(TileTest, FacesAreShownTowardsCellsThatAreNotSolid) {
    // Neighbour cells at x = 1..5 along the row y = 1, z = 1 of a level of air.
    Level level;
    fill(level, 8, 8, 8, 0);
    level.setTileNoUpdate(1, 1, 1, Tile::rock->id);
    level.setTileNoUpdate(2, 1, 1, Tile::glass->id);
    level.setTileNoUpdate(3, 1, 1, Tile::water->id);
    // (4, 1, 1) stays air.
    const struct {
        Tile* tile;
        int x, layer, face;
        bool shown;
    } cases[] = {
        {Tile::rock, 4, 1, 2, false},  // layer 1 never
        {Tile::rock, 1, 0, 2, false},  {Tile::rock, 4, 0, 2, true},  {Tile::rock, 2, 0, 2, true},
        {Tile::rock, 3, 0, 2, true},   {Tile::glass, 2, 0, 2, false}, {Tile::glass, 4, 0, 2, true},
        {Tile::glass, 1, 0, 2, false},
        // Water draws only in layer 1 and hides the face towards water.
        {Tile::water, 4, 0, 1, false}, {Tile::water, 4, 1, 1, true},  {Tile::water, 3, 1, 2, false},
        {Tile::calmWater, 3, 1, 2, false}, {Tile::water, 1, 1, 2, false},
        // Lava draws in every layer.
        {Tile::lava, 4, 0, 2, true},   {Tile::lava, 1, 0, 2, false},  {Tile::lava, 3, 0, 2, true},
    };
    for (const auto& c : cases) {
        // The coordinates passed are those of the neighbouring cell that the face looks toward.
        EXPECT_EQ(c.tile->shouldRenderFace(&level, c.x, 1, 1, c.layer, c.face), c.shown)
            << "tile " << c.tile->id << " towards x=" << c.x << " layer " << c.layer << " face " << c.face;
    }
    // Outside the level a liquid draws nothing.
    EXPECT_FALSE(Tile::lava->shouldRenderFace(&level, -1, 1, 1, 0, 2));
}

// The cell checked is (2, 3, 2) in a level of rock. Glass there shows lava's top face. Rock there
// hides it, until air opens at (1, 3, 2) beside the cell. The side face 2 stays hidden, because
// that opening is checked only for the top face.
TEST(TileTest, LiquidTopFaceShowsWhenAnyHorizontalNeighbourOfTheCellIsAir) {
    Level level;
    fill(level, 5, 5, 5, Tile::rock->id);
    level.setTileNoUpdate(2, 3, 2, Tile::glass->id);  // the cell the top face looks at
    // Glass is not solid, so the face shows even with every side of the cell closed.
    EXPECT_TRUE(Tile::lava->shouldRenderFace(&level, 2, 3, 2, 0, 1));
    level.setTileNoUpdate(2, 3, 2, Tile::rock->id);
    EXPECT_FALSE(Tile::lava->shouldRenderFace(&level, 2, 3, 2, 0, 1));
    level.setTileNoUpdate(1, 3, 2, 0);
    EXPECT_TRUE(Tile::lava->shouldRenderFace(&level, 2, 3, 2, 0, 1));
    EXPECT_FALSE(Tile::lava->shouldRenderFace(&level, 2, 3, 2, 0, 2)) << "only the top face looks at the sides";
}

// The rock at y = 5 shades the cells below it. Water and rock there have brightness 0.5, calm
// water above the rock has 1.0, and lava has 100 wherever it is.
TEST(TileTest, LavaIsBrightAndWaterTakesTheLevelsBrightness) {
    Level level;
    fill(level, 4, 8, 4, 0);
    level.setTile(1, 5, 1, Tile::rock->id);  // darkens the column below y = 6
    EXPECT_FLOAT_EQ(Tile::lava->getBrightness(&level, 1, 2, 1), 100.0f);
    EXPECT_FLOAT_EQ(Tile::water->getBrightness(&level, 1, 2, 1), 0.5f);
    EXPECT_FLOAT_EQ(Tile::calmWater->getBrightness(&level, 1, 6, 1), 1.0f);
    EXPECT_FLOAT_EQ(Tile::rock->getBrightness(&level, 1, 2, 1), 0.5f);
}

}  // namespace
