/*
 * Tests platform::AtomicFile and its helpers replaceFile and removeLeftovers, each test in a fresh
 * temporary directory. Every test checks the target's contents and, through entries(), that
 * nothing else stays in the directory, so a temporary left behind shows as a count above one.
 * Failures come from real conditions: a missing parent directory, a file size limit below the new
 * contents, a directory in the target's place, and a process that ends between open() and
 * commit(). The last test pins down which names removeLeftovers takes: the target's name, ".tmp.",
 * then exactly six letters or digits, and no directory or link even when its name fits.
 */
#include "platform/AtomicFile.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = makeTemporaryDirectory("atomicfile-");
        // An empty path means the directory could not be made; TearDown then removes nothing.
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        // Binary mode, so the comparisons see the bytes as stored, with no newline translation.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    size_t entries() const {
        // Counts only the top level: the target alone gives 1.
        return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
    }

    fs::path dir_;
};

TEST_F(AtomicFileTest, ReplacesExistingFileAndLeavesNoTemporary) {
    fs::path target = dir_ / "level.dat";
    // The old contents are longer than the new, so an in-place overwrite without truncation would
    // leave a tail and fail the comparison.
    std::ofstream(target, std::ios::binary) << "old contents that are longer";
    ASSERT_TRUE(platform::replaceFile(target.string(), "new"));
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, UncommittedWriteKeepsOldFile) {
    fs::path target = dir_ / "banned.txt";
    std::ofstream(target, std::ios::binary) << "alice\n";
    {
        // The object goes out of scope without commit(), which must drop the temporary and keep
        // the old file.
        platform::AtomicFile file(target.string());
        ASSERT_TRUE(file.open());
        ASSERT_TRUE(file.write("bob\n"));
    }
    EXPECT_EQ(read(target), "alice\n");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, MissingDirectoryFailsToOpen) {
    platform::AtomicFile file((dir_ / "nowhere" / "x").string());
    EXPECT_FALSE(file.open());
    // After a failed open, write and commit fail too instead of acting on a file that is not open.
    EXPECT_FALSE(file.write("x"));
    EXPECT_FALSE(file.commit());
}

TEST_F(AtomicFileTest, FailedWriteIsReportedAndOldFileKept) {
    fs::path target = dir_ / "level.dat";
    std::ofstream(target, std::ios::binary) << "good world";
    bool ok;
    {
        if (!FileSizeLimit::supported()) GTEST_SKIP() << "this OS has no file size limit";
        // With 16 bytes the 10-byte old contents stand, but the 23-byte new contents stop partway,
        // so the write fails. The block lifts the limit again before the checks.
        FileSizeLimit limit(16);
        ASSERT_TRUE(limit.active());
        ok = platform::replaceFile(target.string(), "a much longer new world");
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(read(target), "good world");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, RenameOntoDirectoryFailsAndCleansUp) {
    fs::path target = dir_ / "externalurl.txt";
    // The inner directory keeps it non-empty, so it cannot be removed in passing; the rename onto
    // it fails and the temporary must go.
    fs::create_directories(target / "inner");
    EXPECT_FALSE(platform::replaceFile(target.string(), "x"));
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, RemoveLeftoversTakesOnlyTheHelpersOwnTemporariesOfThatTarget) {
    // A real leftover: a process that ended between open() and commit().
    const fs::path target = dir_ / "level.dat";
    std::ofstream(target) << "world";
    ASSERT_EQ(runProgram(TR_HALF_SAVE, {target.string()}), 0);
    std::vector<std::string> expected;
    for (const auto& entry : fs::directory_iterator(dir_)) {
        if (entry.path() != target) expected.push_back(entry.path().string());
    }
    // The one entry besides the target is the temporary the ended process left.
    ASSERT_EQ(expected.size(), 1u);

    // Each name misses the pattern in one way; only the two that fit it are to be removed.
    static const struct {
        const char* name;
        bool removed;
    } cases[] = {
        {"level.dat.tmp.Ab3dE9", true},
        {"level.dat.tmp.zzzzzz", true},
        {"level.dat.tmp.Ab3dE", false},     // one character short
        {"level.dat.tmp.Ab3dE9x", false},   // one too many
        {"level.dat.tmp.Ab-dE9", false},    // not a letter or digit
        {"level.dat.tmp.", false},
        {"level.dat.bad", false},
        {"level.dat.tmq.Ab3dE9", false},
        {"xlevel.dat.tmp.Ab3dE9", false},   // another target's
        {"admins.txt.tmp.Ab3dE9", false},
    };
    for (const auto& c : cases) {
        std::ofstream(dir_ / c.name) << "x";
        if (c.removed) expected.push_back((dir_ / c.name).string());
    }
    // Names that fit but are no file the helper makes. Making a link takes
    // a privilege on Windows, and Wine cannot make one at all: there the
    // link is checked only when it could be made.
    fs::create_directory(dir_ / "level.dat.tmp.Dir000");
    std::error_code linkError;
    // The link points at another target's file, so acting through it would touch a file that must
    // stay; the contents check below confirms it does.
    fs::create_symlink(dir_ / "admins.txt.tmp.Ab3dE9", dir_ / "level.dat.tmp.Link00", linkError);
#ifndef _WIN32
    ASSERT_FALSE(linkError) << linkError.message();
#endif

    // The full paths removed come in no set order, hence the sorts before comparing.
    std::vector<std::string> removed = platform::removeLeftovers(target.string());
    std::sort(removed.begin(), removed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    // Each case's file exists exactly when it was not to be removed.
    for (const auto& c : cases) EXPECT_EQ(fs::exists(dir_ / c.name), !c.removed) << c.name;
    EXPECT_EQ(read(target), "world");
    EXPECT_TRUE(fs::is_directory(dir_ / "level.dat.tmp.Dir000"));
    if (!linkError) {
        EXPECT_TRUE(fs::is_symlink(dir_ / "level.dat.tmp.Link00"));
    }
    EXPECT_EQ(read(dir_ / "admins.txt.tmp.Ab3dE9"), "x");
    // Nothing left to remove the second time.
    EXPECT_TRUE(platform::removeLeftovers(target.string()).empty());
    // A path that names a folder, not a file, has no temporary files: a bare
    // ".tmp.XXXXXX" there is someone else's.
    std::ofstream(dir_ / ".tmp.Ab3dE9") << "x";
    // With a trailing slash the target's file name is empty.
    EXPECT_TRUE(platform::removeLeftovers(dir_.string() + "/").empty());
    EXPECT_TRUE(fs::exists(dir_ / ".tmp.Ab3dE9"));
}

}  // namespace
