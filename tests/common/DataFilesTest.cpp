/*
 * Checks two naming helpers. badLevel names the file an unusable level is kept under: plain ".bad"
 * for suffix 0 and ".bad.N" otherwise. pathIn joins a folder and a file name into a UTF-8 string,
 * giving the bare name when the folder is empty.
 */
#include "common/DataFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

TEST(DataFilesTest, AnUnusableLevelIsKeptUnderBadThenNumberedNames) {
    static const struct {
        int suffix;
        const char* name;
    } cases[] = {
        {0, "level.dat.bad"},
        {1, "level.dat.bad.1"},
        {2, "level.dat.bad.2"},
        {10, "level.dat.bad.10"},
        {999, "level.dat.bad.999"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dataFiles::badLevel(c.suffix), c.name) << "suffix " << c.suffix;
    }
}

TEST(DataFilesTest, APathInAFolderIsUtf8AndInTheWorkingDirectoryTheBareName) {
    // This is '\\' on Windows and '/' elsewhere, so the expected joins follow the platform. A
    // folder that already ends in '/' gets no second separator.
    const std::string separator(1, static_cast<char>(std::filesystem::path::preferred_separator));
    const struct {
        std::filesystem::path folder;
        const char* name;
        std::string path;
    } cases[] = {
        // The program's own case: the files it opens are the bare names.
        {{}, "level.dat", "level.dat"},
        {"server", "admins.txt", "server" + separator + "admins.txt"},
        {"server/", "admins.txt", "server/admins.txt"},
        // Windows keeps paths in UTF-16; the platform layer takes UTF-8.
        {std::filesystem::path(u8"caf\u00e9"), "banned.txt", "caf\xC3\xA9" + separator + "banned.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dataFiles::pathIn(c.folder, c.name), c.path) << "name " << c.name << ", expected " << c.path;
    }
}

}  // namespace
