/*
 * Tests platform::InputFile: open() sorts a path into Opened, Missing, NotRegular or Failed, and
 * an opened file gives size() and read(), which returns the bytes read and 0 at the end. Each test
 * has its own temporary directory. On POSIX the cases add links, a socket, a FIFO that must not
 * block the open, and a file without read permission whose refusal is checked against errno.
 */
#include "platform/InputFile.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/UnprivilegedFileAccess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

using Open = platform::InputFile::Open;

// Names the result for failure messages; the return after the switch covers a value outside the
// enum.
const char* nameOf(Open open) {
    switch (open) {
        case Open::Opened:
            return "Opened";
        case Open::Missing:
            return "Missing";
        case Open::NotRegular:
            return "NotRegular";
        case Open::Failed:
            return "Failed";
    }
    return "?";
}

class InputFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = makeTemporaryDirectory("inputfile-");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    std::string path(const char* name) const { return (dir_ / name).string(); }
    void write(const char* name, const std::string& contents) const {
        std::ofstream(dir_ / name, std::ios::binary) << contents;
    }

    fs::path dir_;
};

TEST_F(InputFileTest, ARegularFileOpensAndReadsWholeThenShortAtTheEnd) {
    // The explicit length keeps the NUL, so the 12 head bytes include it and the CR LF.
    const std::string contents = std::string("level\0data\r\n", 12) + std::string(10000, 'x');
    write("level.dat", contents);
    platform::InputFile file;
    ASSERT_EQ(file.open(path("level.dat")), Open::Opened);
    // The size is known on opening, before any read.
    EXPECT_EQ(file.size(), static_cast<std::int64_t>(contents.size()));
    std::string head(12, '?');
    ASSERT_EQ(file.read(head.data(), head.size()), 12) << "bytes come as they are, CR LF included";
    EXPECT_EQ(head, contents.substr(0, 12));
    std::string rest(20000, '?');
    // Of 20000 bytes asked, only the 10000 left come; the next read gives 0 at the end.
    EXPECT_EQ(file.read(rest.data(), rest.size()), 10000);
    EXPECT_EQ(file.read(rest.data(), rest.size()), 0);
}

// Entries that hold no file to read, each refused without being read.
TEST_F(InputFileTest, WhatIsNoRegularFileIsToldApartFromWhatIsMissing) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;  // puts the entry at the path
        Open expected;
    };
    std::vector<Case> cases = {
        {"nothing", [](const std::string&) {}, Open::Missing},
        {"a directory", [](const std::string& p) { fs::create_directory(p); }, Open::NotRegular},
    };
#ifndef _WIN32
    cases.push_back({"a link to a regular file",
                     [this](const std::string& p) {
                         // The link's target is made by the same step, so it exists when the link
                         // is opened.
                         write("target", "x");
                         fs::create_symlink(dir_ / "target", p);
                     },
                     Open::Opened});
    // A link whose target is gone counts as Missing, the same as no entry.
    cases.push_back({"a dangling link", [this](const std::string& p) { fs::create_symlink(dir_ / "gone", p); },
                     Open::Missing});
    // A link to itself cannot be resolved, yet it is an entry, so it is NotRegular rather than
    // Missing.
    cases.push_back({"a link to itself", [](const std::string& p) { fs::create_symlink(p, p); },
                     Open::NotRegular});
    // A link to a character device is followed and refused, not read.
    cases.push_back({"a link to a device", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
                     Open::NotRegular});
    cases.push_back({"a socket",
                     [](const std::string& p) {
                         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                         sockaddr_un address{};
                         address.sun_family = AF_UNIX;
                         // sun_path must hold the path and its terminating NUL; the zeroed address
                         // supplies the NUL after the copy.
                         ASSERT_LT(p.size(), sizeof address.sun_path);
                         p.copy(address.sun_path, p.size());
                         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
                         ::close(fd);  // the entry stays
                     },
                     Open::NotRegular});
#endif
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own name, entry1, entry2 and so on, so no entry gets in another's
        // way.
        const std::string entry = path(("entry" + std::to_string(++number)).c_str());
        c.make(entry);
        platform::InputFile file;
        const Open result = file.open(entry);
        EXPECT_EQ(result, c.expected) << nameOf(result);
    }
}

#ifndef _WIN32
// A FIFO that no writer ever opens: an ordinary open of it waits for one for
// ever. Should this open block, the test opens the writing end itself after
// ten seconds, which lets it return, and fails.
TEST_F(InputFileTest, AFifoIsRefusedWithoutWaitingForAWriter) {
    const std::string fifo = path("level.dat");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto opening = std::async(std::launch::async, [&fifo] {
        platform::InputFile file;
        return file.open(fifo);
    });
    if (opening.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // O_NONBLOCK keeps this open from waiting itself; it succeeds because the blocked open is
        // a reader, and opening a writer lets that open return.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        ADD_FAILURE() << "the open waited for a writer";
        // The thread captures fifo by reference, so it must end before the test returns.
        opening.wait();
        if (writer >= 0) ::close(writer);
        return;
    }
    EXPECT_EQ(opening.get(), Open::NotRegular);
}

TEST_F(InputFileTest, AFileThatMayNotBeReadFailsWithItsReason) {
    write("level.dat", "a good world");
    // With no permissions at all, only a user whom permissions do not bind can still read it.
    fs::permissions(path("level.dat"), fs::perms::none);
    platform::InputFile file;
    Open result;
    int error;
    {
        UnprivilegedFileAccess access;
        ASSERT_TRUE(access.active());
        // If this user still reads the file, the refusal cannot be tested.
        if (std::ifstream(path("level.dat")).is_open()) GTEST_SKIP() << "this user reads whatever the permissions";
        result = file.open(path("level.dat"));
        // errno is taken at once, before the end of the scope can change it.
        error = errno;
    }
    EXPECT_EQ(result, Open::Failed) << nameOf(result);
    EXPECT_EQ(error, EACCES);
    // After a failed open, size() is -1.
    EXPECT_EQ(file.size(), -1) << "nothing is open";
}
#endif

}  // namespace
