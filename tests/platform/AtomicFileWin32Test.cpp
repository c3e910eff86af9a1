// What only Windows does to a file replacement: a target that another
// program holds open without sharing its deletion cannot be replaced.
#include "platform/AtomicFile.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

TEST(AtomicFileWin32Test, ATargetHeldOpenKeepsItsContentsAndNoTemporaryStays) {
    // The process id keeps concurrent runs apart; any leftover of an earlier run is removed first.
    const fs::path dir = fs::temp_directory_path() / ("atomicfile-win32-" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path target = dir / "level.dat";
    std::ofstream(target, std::ios::binary) << "good world";

    // Reading and writing are shared but deletion is not, so while this handle is open the file
    // can be neither deleted nor renamed over.
    HANDLE holder = ::CreateFileW(target.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    platform::AtomicFile file(target.string());
    EXPECT_TRUE(file.open());
    EXPECT_TRUE(file.write("a new world"));
    // Opening and writing the temporary succeed; only the commit, which replaces the target, meets
    // the held handle.
    const bool committed = file.commit();
    ::CloseHandle(holder);

    EXPECT_FALSE(committed) << "the replace itself must fail";
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "good world");
    // Closed before the count and the removal, so this stream's own handle does not hold the file.
    in.close();
    // One entry: the temporary was removed after the failed replace.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    fs::remove_all(dir);
}

}  // namespace
