#include "platform/AtomicFile.h"
#include "tests/support/FileSizeLimit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("atomicfile-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    size_t entries() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
    }

    fs::path dir_;
};

TEST_F(AtomicFileTest, ReplacesExistingFileAndLeavesNoTemporary) {
    fs::path target = dir_ / "level.dat";
    std::ofstream(target, std::ios::binary) << "old contents that are longer";
    ASSERT_TRUE(platform::replaceFile(target.string(), "new"));
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, UncommittedWriteKeepsOldFile) {
    fs::path target = dir_ / "banned.txt";
    std::ofstream(target, std::ios::binary) << "alice\n";
    {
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
    EXPECT_FALSE(file.write("x"));
    EXPECT_FALSE(file.commit());
}

TEST_F(AtomicFileTest, FailedWriteIsReportedAndOldFileKept) {
    fs::path target = dir_ / "level.dat";
    std::ofstream(target, std::ios::binary) << "good world";
    bool ok;
    {
        if (!FileSizeLimit::supported()) GTEST_SKIP() << "this OS has no file size limit";
        FileSizeLimit limit(4);
        ASSERT_TRUE(limit.active());
        ok = platform::replaceFile(target.string(), "a much longer new world");
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(read(target), "good world");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, RenameOntoDirectoryFailsAndCleansUp) {
    fs::path target = dir_ / "externalurl.txt";
    fs::create_directories(target / "inner");
    EXPECT_FALSE(platform::replaceFile(target.string(), "x"));
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(entries(), 1u);
}

}  // namespace
