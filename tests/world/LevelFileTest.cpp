/*
 * Tests how a Level is written to and read from its file: four magic bytes, then little-endian
 * 32-bit version, width, depth, height and spawn x, y, z and rotation, then one byte per cell. A
 * save must replace the target whole or keep the old file. A failure is reported as a fixed line
 * on standard error, or on the sink set with setErrorLineSink. A load must refuse a bad file
 * without allocating for its blocks and without changing the level; the status form tells an
 * unreadable file from one that holds no level. A replaced global operator new records the largest
 * request while tracking is on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <new>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "WorldTestSupport.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/UnprivilegedFileAccess.h"
#include "world/ErrorLines.h"
#include "world/Level.h"
#include "world/Tile.h"

// The largest single request to operator new while tracking is on: shows
// that a load refuses a hostile header before it allocates for it.
std::atomic<bool> trackAllocations{false};
std::atomic<size_t> largestAllocation{0};

// Records size with a compare-exchange loop that only raises the maximum, then allocates with
// malloc; a zero-size request takes one byte so the call still gets a distinct non-null pointer.
void* operator new(size_t size) {
    if (trackAllocations.load(std::memory_order_relaxed)) {
        size_t seen = largestAllocation.load(std::memory_order_relaxed);
        // compare_exchange_weak reloads seen when it fails, so the loop ends once the stored value
        // is at least size.
        while (size > seen && !largestAllocation.compare_exchange_weak(seen, size)) {
        }
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// The deletes pair with the malloc above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
using worldtest::fill;
using Bytes = std::vector<uint8_t>;

// Reads the whole file as bytes; a file that cannot be opened gives an empty vector.
Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates, so no tail of an older, longer file remains.
void writeFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Little-endian, lowest byte first: 258 gives 2, 1, 0, 0 and -1 gives four 0xFF bytes.
void putInt(Bytes& out, int32_t value) {
    uint32_t v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A 36-byte header with spawn 1, 2, 3, 4; the extents go in the order width, depth, height, as the
// file stores them.
Bytes header(int32_t width, int32_t depth, int32_t height, int32_t version = 1) {
    Bytes out = {0xEF, 0xBE, 0xAD, 0xDE};
    putInt(out, version);
    for (int32_t v : {width, depth, height, 1, 2, 3, 4}) putInt(out, v);
    return out;
}

class LevelFileTest : public ::testing::Test {
protected:
    // One directory per process and test name, emptied first, so leftovers from an earlier run or
    // another test process cannot interfere.
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("level-file-test-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const char* name) const { return (dir / name).string(); }

    // Counts entries, showing that no temporary file is left beside the target.
    size_t filesInDir() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }

    fs::path dir;
};

TEST_F(LevelFileTest, ASmallLevelSavesAsHeaderAndBlocks) {
    Level level;
    fill(level, 2, 2, 2, Tile::rock->id);
    level.setSpawnPos(1, 2, 1, 0);
    ASSERT_TRUE(level.save(path("level.dat")));
    // 36 header bytes, then 8 block bytes: version 1, width, depth and height 2, spawn 1, 2, 1, 0,
    // then the rock id for each cell.
    const Bytes expected = {0xEF, 0xBE, 0xAD, 0xDE, 1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0,
                            1,    0,    0,    0,    2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(readFile(path("level.dat")), expected);
    EXPECT_EQ(filesInDir(), 1u) << "no temporary file is left behind";
}

TEST_F(LevelFileTest, DepthIsStoredBeforeHeightAndNegativeValuesAsTwosComplement) {
    Level level;
    Bytes blocks(3 * 4 * 5);
    // i * 7 wraps in uint8_t; 7 is odd, so all 60 bytes differ and a wrong block order would show.
    for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = static_cast<uint8_t>(i * 7);
    level.setData(3, 4, 5, blocks);  // width 3, height 4, depth 5
    level.setSpawnPos(-1, -100, 258, -2);
    ASSERT_TRUE(level.save(path("level.dat")));
    // Depth 5 comes before height 4 in the file; header's spawn is cut off at 20 bytes so the real
    // spawn can be appended.
    Bytes expected = header(3, 5, 4);
    expected.resize(20);
    for (int32_t v : {-1, -100, 258, -2}) putInt(expected, v);
    expected.insert(expected.end(), blocks.begin(), blocks.end());
    EXPECT_EQ(readFile(path("level.dat")), expected);
}

TEST_F(LevelFileTest, ALoadedLevelEqualsTheSavedOne) {
    Level saved;
    Bytes blocks(8 * 6 * 5, 0);
    // A cell's index is (y * depth + z) * width + x, so the first 8 * 5 * 3 = 120 bytes are the
    // layers y = 0 to 2.
    for (size_t i = 0; i < 8 * 5 * 3; ++i) blocks[i] = Tile::dirt->id;  // ground up to y = 2
    blocks[(4 * 5 + 2) * 8 + 3] = 200;                                 // (3, 4, 2): an id with no tile
    saved.setData(8, 6, 5, blocks);
    saved.setSpawnPos(3, -100, 4, 17);
    ASSERT_TRUE(saved.save(path("level.dat")));

    Level loaded;
    // A queued tick and a cleared flag show what a load resets and what it keeps.
    loaded.addToTickNextTick(0, 0, 0, 8);
    loaded.randomTicks = false;
    ASSERT_TRUE(loaded.load(path("level.dat")));
    EXPECT_EQ(loaded.width, 8);
    EXPECT_EQ(loaded.height, 6);
    EXPECT_EQ(loaded.depth, 5);
    EXPECT_EQ(loaded.spawnX, 3);
    EXPECT_EQ(loaded.spawnY, -100) << "a spawn below the level is taken as stored";
    EXPECT_EQ(loaded.spawnZ, 4);
    EXPECT_EQ(loaded.spawnRot, 17);
    EXPECT_EQ(loaded.getBlocks(), blocks);
    EXPECT_TRUE(loaded.tickQueue.empty());
    EXPECT_FALSE(loaded.randomTicks) << "the flag is not part of the file";
    // Light follows the loaded blocks: the cell in the dirt at y = 2 is dark, the air above it at
    // y = 3 is lit.
    EXPECT_FALSE(loaded.isLit(1, 2, 1));
    EXPECT_TRUE(loaded.isLit(1, 3, 1));
}

TEST_F(LevelFileTest, VersionGrowsWithALoadAndNotWithARefusedOne) {
    Level saved;
    fill(saved, 4, 4, 4, Tile::rock->id);
    ASSERT_TRUE(saved.save(path("level.dat")));
    writeFile(path("short.dat"), header(4, 4, 4));

    Level level;
    fill(level, 4, 4, 4, Tile::rock->id);
    const uint64_t start = level.version();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(level.load(path("missing.dat")));
    // A bare 36-byte header with no blocks is refused.
    EXPECT_FALSE(level.load(path("short.dat")));
    // The captured lines are dropped; only the version matters here.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(level.version(), start);
    ASSERT_TRUE(level.load(path("level.dat")));
    EXPECT_GT(level.version(), start) << "the same contents still count as new";
}

TEST_F(LevelFileTest, ALoadedSpawnOfZeroIsSearchedAgain) {
    Level saved;
    fill(saved, 8, 8, 8, Tile::rock->id);
    // A stored spawn of 0, 0, 0 is searched again on load and lands at y = 9 over the 8-high rock,
    // keeping the rotation.
    saved.setSpawnPos(0, 0, 0, 5);
    ASSERT_TRUE(saved.save(path("level.dat")));
    Level loaded;
    ASSERT_TRUE(loaded.load(path("level.dat")));
    EXPECT_EQ(loaded.spawnY, 9);
    EXPECT_EQ(loaded.spawnRot, 5);
}

TEST_F(LevelFileTest, SnapshotWritesTheSameFileAsSave) {
    Level level;
    fill(level, 5, 3, 4, Tile::sand->id);
    // Id 99 marks one cell, so the later change to 0 would show if the snapshot shared the level's
    // blocks.
    level.setTileNoUpdate(1, 1, 1, 99);
    level.setSpawnPos(2, 3, 1, 6);
    ASSERT_TRUE(level.save(path("a.dat")));
    LevelSnapshot snapshot = level.snapshot();
    level.setTileNoUpdate(1, 1, 1, 0);  // later changes do not reach the snapshot
    ASSERT_TRUE(Level::saveSnapshot(snapshot, path("b.dat")));
    EXPECT_EQ(readFile(path("a.dat")), readFile(path("b.dat")));
    EXPECT_FALSE(Level::saveSnapshot(snapshot, path("missing/b.dat")));
}

TEST_F(LevelFileTest, SavingOverALongerFileLeavesExactlyTheNewFile) {
    writeFile(path("level.dat"), Bytes(5000, 0xAB));
    Level level;
    fill(level, 2, 2, 2, Tile::rock->id);
    ASSERT_TRUE(level.save(path("level.dat")));
    // The 5000-byte file becomes exactly 44 bytes: 36 of header and 8 of blocks.
    EXPECT_EQ(fs::file_size(path("level.dat")), 44u);
}

TEST_F(LevelFileTest, SavingIntoAMissingDirectoryFailsWithItsLine) {
    Level level;
    fill(level, 2, 2, 2, Tile::rock->id);
    const std::string target = path("no-such-dir/level.dat");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(level.save(target));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to open " + target + " for writing.\n");
    // The failed save creates no directory on the way.
    EXPECT_FALSE(fs::exists(dir / "no-such-dir"));
}

TEST_F(LevelFileTest, SavingOverADirectoryFailsToOpenAndLeavesIt) {
    fs::create_directories(dir / "level.dat");
    Level level;
    fill(level, 2, 2, 2, Tile::rock->id);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(level.save(path("level.dat")));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to open " + path("level.dat") + " for writing.\n");
    EXPECT_TRUE(fs::is_directory(dir / "level.dat"));
    EXPECT_EQ(filesInDir(), 1u) << "no temporary file is left behind";
}

TEST_F(LevelFileTest, AFailedWriteKeepsTheOldFileAndReportsFailure) {
    const Bytes old(100, 0x5A);
    writeFile(path("level.dat"), old);
    Level level;
    fill(level, 64, 64, 64, Tile::rock->id);  // 262,180 bytes: more than the limit below

    // A file-size limit makes the write fail part-way, as a full disk would.
    bool result;
    std::string err;
    {
        if (!FileSizeLimit::supported()) GTEST_SKIP() << "this OS has no file size limit";
        // 4096 bytes let the open succeed and fail the write midway; the limit ends with this
        // block, before TearDown and the checks below.
        FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.active());
        ::testing::internal::CaptureStderr();
        result = level.save(path("level.dat"));
        err = ::testing::internal::GetCapturedStderr();
    }

    EXPECT_FALSE(result);
    EXPECT_EQ(err, "Failed to write " + path("level.dat") + ".\n");
    // The old 100 bytes remain: the save writes a temporary file and replaces the target only on
    // success.
    EXPECT_EQ(readFile(path("level.dat")), old);
    EXPECT_EQ(filesInDir(), 1u) << "the temporary file is removed";
}

TEST_F(LevelFileTest, AMissingFileLeavesTheLevelUnchanged) {
    Level level;
    fill(level, 3, 3, 3, Tile::dirt->id);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(level.load(path("level.dat")));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "File " + path("level.dat") + " not found for reading.\n");
    EXPECT_EQ(level.width, 3);
    EXPECT_EQ(level.getTile(2, 2, 2), Tile::dirt->id);
}

// The lines a test sink received.
std::vector<std::string> sunkLines;
// A plain function for setErrorLineSink; lines arrive without their trailing newline.
void recordLine(const std::string& line) { sunkLines.push_back(line); }

TEST_F(LevelFileTest, ErrorLinesGoToTheSinkSetForThemAndBackToStandardErrorWhenItIsRemoved) {
    Level level;
    sunkLines.clear();
    setErrorLineSink(&recordLine);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(level.load(path("level.dat")));
    EXPECT_FALSE(level.save(path("no-such-dir/level.dat")));
    // While a sink is set, nothing reaches standard error.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(sunkLines, (std::vector<std::string>{"File " + path("level.dat") + " not found for reading.",
                                                   "Failed to open " + path("no-such-dir/level.dat") +
                                                       " for writing."}));

    // Passing null removes the sink; lines then go to standard error again and the sink gets no
    // more.
    setErrorLineSink(nullptr);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(level.load(path("level.dat")));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "File " + path("level.dat") + " not found for reading.\n");
    EXPECT_EQ(sunkLines.size(), 2u);
}

TEST_F(LevelFileTest, ADirectoryIsNoLevelFile) {
    fs::create_directories(dir / "level.dat");
    Level level;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(level.load(path("level.dat")));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "File " + path("level.dat") + " not found for reading.\n");
    // A directory gets the same line as a missing file.
    EXPECT_EQ(level.width, 0);
}

TEST_F(LevelFileTest, FilesThatAreNotValidLevelsAreRefused) {
    // Appends count rock bytes as the block part of a case.
    auto withBlocks = [](Bytes bytes, size_t count) {
        bytes.resize(bytes.size() + count, Tile::rock->id);
        return bytes;
    };
    // -2 x -2 x 2 multiplies to 8 and matches its 8 blocks, so each sign must be checked on its
    // own; 65536 x 65536 is 2^32, and 2 x 2^30 is 2^31, one past INT_MAX; 1024 x 1024 x 2047 =
    // 2,146,435,072 fits an int but needs far more than 16 bytes.
    const struct {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"five bytes", {0xEF, 0xBE, 0xAD, 0xDE, 1}},
        {"wrong magic", withBlocks(Bytes{0xEE, 0xBE, 0xAD, 0xDE, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,
                                         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1)},
        {"version 2", withBlocks(header(1, 1, 1, 2), 1)},
        {"header cut short", [] {
             Bytes b = header(1, 1, 1);
             // 20 bytes: magic, version and three extents, with no spawn.
             b.resize(20);
             return b;
         }()},
        {"zero width", withBlocks(header(0, 2, 2), 8)},
        {"zero height", withBlocks(header(2, 2, 0), 8)},
        {"negative depth", withBlocks(header(2, -2, 2), 8)},
        {"negative extents with a positive product", withBlocks(header(-2, -2, 2), 8)},
        {"cell count beyond 32 bits", withBlocks(header(65536, 65536, 1), 16)},
        {"cell count just beyond 32 bits", withBlocks(header(2, 1073741824, 1), 16)},
        {"one block byte short", withBlocks(header(2, 2, 2), 7)},
        {"huge extents, tiny file", withBlocks(header(1024, 1024, 2047), 16)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(path("level.dat"), c.bytes);
        Level level;
        // A 3 x 3 x 3 dirt level with spawn 1, 1, 1 must survive each refusal unchanged.
        fill(level, 3, 3, 3, Tile::dirt->id);
        level.setSpawnPos(1, 1, 1, 1);
        ::testing::internal::CaptureStderr();
        // Tracking covers only the load, so the test's own allocations do not count.
        largestAllocation = 0;
        trackAllocations = true;
        bool loaded = level.load(path("level.dat"));
        trackAllocations = false;
        EXPECT_FALSE(loaded);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Invalid level file format or version.\n");
        EXPECT_LT(largestAllocation.load(), 4096u) << "nothing is allocated for the blocks of a refused file";
        EXPECT_EQ(level.width, 3);
        EXPECT_EQ(level.height, 3);
        EXPECT_EQ(level.depth, 3);
        EXPECT_EQ(level.spawnX, 1);
        EXPECT_EQ(level.getBlocks(), Bytes(27, Tile::dirt->id));
    }
}

// What the server must tell apart: a file it cannot read may hold a good
// world; one that is read and found wanting, or no file at all, does not.
TEST_F(LevelFileTest, TheStatusTellsAFileThatCannotBeReadFromOneThatHoldsNoLevel) {
    Level saved;
    fill(saved, 2, 2, 2, Tile::rock->id);
    using Status = Level::LoadStatus;
    const std::string notFound = "File " + path("level.dat") + " not found for reading.\n";
    const struct {
        const char* what;
        std::function<void(const std::string&)> make;  // puts the entry at the path
        Status expected;
        std::string line;  // on standard error
    } cases[] = {
        {"a level file", [&saved](const std::string& p) { ASSERT_TRUE(saved.save(p)); }, Status::Loaded, ""},
        {"nothing", [](const std::string&) {}, Status::Unusable, notFound},
        {"a directory", [](const std::string& p) { fs::create_directory(p); }, Status::Unusable, notFound},
        {"no level inside", [](const std::string& p) { writeFile(p, Bytes(100, 0x41)); }, Status::Unusable,
         "Invalid level file format or version.\n"},
#ifndef _WIN32
        // Refused unopened: an open would wait for a writer that never comes.
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, Status::Unusable, notFound},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // remove_all clears what the previous case made, file or directory.
        fs::remove_all(path("level.dat"));
        c.make(path("level.dat"));
        Level level;
        fill(level, 3, 3, 3, Tile::dirt->id);
        // readError starts at -1 to show that each of these loads sets it to 0, even for a missing
        // file.
        int readError = -1;
        ::testing::internal::CaptureStderr();
        const Status status = level.load(path("level.dat"), readError);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(status, c.expected);
        EXPECT_EQ(readError, 0);
        // Only a loaded file replaces the 3-wide level with the saved 2-wide one.
        EXPECT_EQ(level.width, c.expected == Status::Loaded ? 2 : 3);
    }
}

TEST_F(LevelFileTest, AFileThatMayNotBeReadIsUnreadableWithItsReasonAndLeavesTheLevel) {
    if (!UnprivilegedFileAccess::supported()) GTEST_SKIP() << "this OS has no POSIX permissions";
    Level saved;
    fill(saved, 2, 2, 2, Tile::rock->id);
    ASSERT_TRUE(saved.save(path("level.dat")));
    // No permission bits at all; root would still read it, hence UnprivilegedFileAccess below.
    fs::permissions(path("level.dat"), fs::perms::none);
    Level level;
    fill(level, 3, 3, 3, Tile::dirt->id);
    Level::LoadStatus status;
    bool loaded;
    int readError = 0;
    std::string err;
    {
        UnprivilegedFileAccess access;
        ASSERT_TRUE(access.active());
        if (std::ifstream(path("level.dat")).is_open()) GTEST_SKIP() << "this user reads whatever the permissions";
        ::testing::internal::CaptureStderr();
        status = level.load(path("level.dat"), readError);
        // Each form writes its own line, so two lines are expected.
        loaded = level.load(path("level.dat"));
        err = ::testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(status, Level::LoadStatus::Unreadable);
    // The status form also hands back the errno value EACCES.
    EXPECT_EQ(readError, EACCES);
    EXPECT_FALSE(loaded) << "the plain load refuses it too";
    const std::string line = "File " + path("level.dat") + " not found for reading.\n";
    EXPECT_EQ(err, line + line);
    EXPECT_EQ(level.width, 3);
    EXPECT_EQ(level.getBlocks(), Bytes(27, Tile::dirt->id));
}

TEST_F(LevelFileTest, BytesAfterTheBlocksAreIgnored) {
    writeFile(path("level.dat"), [] {
        Bytes b = header(2, 2, 2);
        b.resize(b.size() + 8, Tile::dirt->id);
        // One byte past the 8 blocks must not make the file invalid.
        b.push_back(0xFF);
        return b;
    }());
    Level level;
    ASSERT_TRUE(level.load(path("level.dat")));
    EXPECT_EQ(level.getBlocks(), Bytes(8, Tile::dirt->id));
}

}  // namespace
