#include "admin/AdminSystem.h"
#include "common/BackgroundWriter.h"
#include "common/ThreadRole.h"
#include "tests/common/LogCapture.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace fs = std::filesystem;

// Every test plays the server loop, which owns the lists: the fixture takes
// the loop's role for the length of the test. The analysis cannot tie a
// fixture to the bodies of its tests, so it is off for this file.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace {

// Each test's lists live in a directory of its own.
class AdminSystemTest : public ::testing::Test {
protected:
    AdminSystemTest() { serverLoop.acquire(); }
    ~AdminSystemTest() override { serverLoop.release(); }

    void SetUp() override {
        dir_ = makeTemporaryDirectory("admin-test-");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        // The writer is done with the files before they go.
        writer_.drain();
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    fs::path file(const std::string& name) const { return dir_ / name; }
    void write(const std::string& name, const std::string& contents) const {
        std::ofstream(file(name), std::ios::binary) << contents;
    }
    // The file as the AdminSystem left it, its pending writes done.
    std::string read(const std::string& name) {
        if (admin_) writer_.drain();
        std::ifstream in(file(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Builds an AdminSystem without a server and returns what it logged.
    std::string start() {
        // What the one before left pending is written before the next reads.
        writer_.drain();
        admin_.reset();
        const logtest::LogCapture capture;
        admin_ = std::make_unique<AdminSystem>(nullptr, dir_, writer_);
        return capture.text();
    }

    fs::path dir_;
    // Before the lists' owner, which posts to it.
    BackgroundWriter writer_;
    std::unique_ptr<AdminSystem> admin_;
};

TEST_F(AdminSystemTest, TrimRemovesOnlyBlanksTabsAndLineEndsAndKeepsBlankOnlyText) {
    static const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"alice", "alice"},
        {"  alice  ", "alice"},
        {"\talice\r\n", "alice"},
        {"al ice", "al ice"},
        {"\valice\f", "\valice\f"},  // other white space is part of the entry
        {"   ", "   "},
        {" \t\r", " \t\r"},
        {"\r", "\r"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AdminSystem::trim(c.in), c.out) << "input: \"" << c.in << "\"";
    }
}

TEST_F(AdminSystemTest, OnlyNamesThatReadBackUnchangedCanBeStored) {
    static const struct {
        std::string name;
        bool storable;
    } cases[] = {
        {"alice", true},
        {"a#b", true},
        {"100%s", true},
        {"   ", true},  // a blank-only line is kept as it is
        {"", false},
        {"#X", false},  // read back as a comment
        {"a\nb", false},
        {"a\rb", false},
        {" alice", false},  // trimmed when read back
        {"alice\t", false},
    };
    start();
    for (const auto& c : cases) {
        EXPECT_EQ(AdminSystem::isStorableName(c.name), c.storable) << "name: \"" << c.name << "\"";
        EXPECT_EQ(admin_->op(c.name), c.storable) << "name: \"" << c.name << "\"";
    }
    EXPECT_FALSE(admin_->ban("#X"));
    // What was stored survives a restart entry for entry.
    start();
    for (const auto& c : cases) {
        if (c.storable) {
            EXPECT_TRUE(admin_->deop(c.name)) << "name: \"" << c.name << "\"";
        }
    }
    EXPECT_EQ(read("admins.txt"), "");
}

TEST_F(AdminSystemTest, StartReadsTrimmedEntriesAndRewritesThemBare) {
    write("admins.txt", "# operators\n\n  alice  \nbob\r\n   ");
    write("banned.txt", "  #not an entry\nname#1\n");
    write("banned-ip.txt", "10.0.0.1\n");
    std::string log = start();

    EXPECT_EQ(read("admins.txt"), "alice\nbob\n   \n");
    EXPECT_EQ(read("banned.txt"), "name#1\n");
    EXPECT_EQ(read("banned-ip.txt"), "10.0.0.1\n");
    EXPECT_TRUE(admin_->isBanned("name#1"));
    EXPECT_FALSE(admin_->isBanned("#not an entry"));
    EXPECT_EQ(log, "[TR] Loaded admins.txt\n[TR] Loaded banned.txt\n[TR] Loaded banned-ip.txt\n");
}

TEST_F(AdminSystemTest, MissingFileIsWarnedAboutAndCreatedEmpty) {
    write("admins.txt", "alice\n");
    write("banned.txt", "");
    std::string log = start();

    EXPECT_EQ(log,
              "[TR] Loaded admins.txt\n[TR] Loaded banned.txt\n"
              "[WARNING] File banned-ip.txt not found, creating default...\n");
    ASSERT_TRUE(fs::is_regular_file(file("banned-ip.txt")));
    EXPECT_EQ(read("banned-ip.txt"), "");
    EXPECT_EQ(read("admins.txt"), "alice\n");
}

TEST_F(AdminSystemTest, EachFileFeedsOnlyItsOwnListAcrossRestarts) {
    write("admins.txt", "alice\n");
    write("banned.txt", "bob\n");
    write("banned-ip.txt", "10.0.0.1\n");
    start();
    start();

    EXPECT_EQ(read("admins.txt"), "alice\n");
    EXPECT_EQ(read("banned.txt"), "bob\n");
    EXPECT_EQ(read("banned-ip.txt"), "10.0.0.1\n");
    EXPECT_TRUE(admin_->isBanned("bob"));
    EXPECT_FALSE(admin_->isBanned("10.0.0.1"));
    EXPECT_FALSE(admin_->isBanned("alice"));
    EXPECT_TRUE(admin_->isIpBanned("10.0.0.1"));
    EXPECT_FALSE(admin_->isIpBanned("bob"));
}

TEST_F(AdminSystemTest, EntriesCompareByteForByteAndEmptyTextIsNeverBanned) {
    write("banned.txt", "Bob\n   \n");
    write("banned-ip.txt", "10.0.0.1\n");
    start();

    static const struct {
        std::string text;
        bool name;
        bool address;
    } cases[] = {
        {"Bob", true, false},   {"bob", false, false},     {"BOB", false, false},
        {"Bob ", false, false}, {"   ", true, false},      {"", false, false},
        {"10.0.0.1", false, true}, {"10.0.0.10", false, false}, {"010.0.0.1", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(admin_->isBanned(c.text), c.name) << "text: \"" << c.text << "\"";
        EXPECT_EQ(admin_->isIpBanned(c.text), c.address) << "text: \"" << c.text << "\"";
    }
}

TEST_F(AdminSystemTest, OpAddsOnceAndSavesEveryFile) {
    start();
    fs::remove(file("banned.txt"));

    EXPECT_TRUE(admin_->op("carol"));
    EXPECT_FALSE(admin_->op("carol"));
    EXPECT_FALSE(admin_->op(""));
    EXPECT_TRUE(admin_->op("Carol"));

    EXPECT_EQ(read("admins.txt"), "carol\nCarol\n");
    // Every change rewrites all three files.
    EXPECT_TRUE(fs::is_regular_file(file("banned.txt")));
}

TEST_F(AdminSystemTest, DeopRemovesOneDuplicateAtATime) {
    write("admins.txt", "dave\nerin\ndave\n");
    start();

    EXPECT_FALSE(admin_->deop(""));
    EXPECT_FALSE(admin_->deop("Dave"));
    EXPECT_TRUE(admin_->deop("dave"));
    EXPECT_EQ(read("admins.txt"), "erin\ndave\n");
    EXPECT_TRUE(admin_->deop("dave"));
    EXPECT_EQ(read("admins.txt"), "erin\n");
    EXPECT_FALSE(admin_->deop("dave"));
}

TEST_F(AdminSystemTest, ChangesNeedingAConnectedPlayerFailWithoutSaving) {
    write("banned.txt", "bob\n");
    start();
    fs::remove(file("banned.txt"));

    EXPECT_FALSE(admin_->kick("bob", ""));
    EXPECT_FALSE(admin_->ban("carol"));
    EXPECT_FALSE(admin_->ban(""));
    EXPECT_FALSE(admin_->banip("carol"));
    EXPECT_FALSE(admin_->isAdmin(0));

    EXPECT_FALSE(fs::exists(file("banned.txt")));
}

TEST_F(AdminSystemTest, UnwritableFileIsReportedWhileTheOthersAreSavedAndTheChangeKept) {
    fs::create_directory(file("admins.txt"));
    write("banned.txt", "bob\n");
    std::string log = start();
    EXPECT_NE(log.find("[ERROR] Failed to save admins.txt\n"), std::string::npos) << log;

    const logtest::LogCapture capture;
    EXPECT_TRUE(admin_->op("eve"));
    // The files are written by the writer's thread.
    writer_.drain();
    log = capture.text();
    EXPECT_EQ(log, "[ERROR] Failed to save admins.txt\n");
    EXPECT_EQ(read("banned.txt"), "bob\n");
    EXPECT_TRUE(fs::is_regular_file(file("banned-ip.txt")));

    // The next save that succeeds writes the change that failed before.
    fs::remove(file("admins.txt"));
    EXPECT_TRUE(admin_->op("frank"));
    EXPECT_EQ(read("admins.txt"), "eve\nfrank\n");
}

TEST_F(AdminSystemTest, FailedRewriteLeavesTheOldListIntact) {
    write("admins.txt", "alice\n");
    start();

    // A file-size limit makes the write fail part-way, as a full disk would.
    if (!FileSizeLimit::supported()) GTEST_SKIP() << "this OS has no file size limit";
    bool added;
    {
        FileSizeLimit limit(8);
        ASSERT_TRUE(limit.active());
        added = admin_->op("bartholomew");
        writer_.drain();
    }

    EXPECT_TRUE(added);
    EXPECT_EQ(read("admins.txt"), "alice\n");
    // Nothing but the three lists is left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, 3u);
}

}  // namespace
