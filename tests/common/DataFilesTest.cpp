#include "common/DataFiles.h"

#include <gtest/gtest.h>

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

}  // namespace
