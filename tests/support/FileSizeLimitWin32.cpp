#include "tests/support/FileSizeLimit.h"

#include <cstdlib>

namespace {

// The size of the limit that the Linux parent set under Wine, or nullptr.
const char* inheritedLimit() { return std::getenv("TR_FILE_SIZE_LIMIT"); }

}  // namespace

bool FileSizeLimit::supported() { return inheritedLimit() != nullptr; }

FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
    const char* inherited = inheritedLimit();
    active_ = inherited != nullptr && std::strtoull(inherited, nullptr, 10) == bytes;
}

FileSizeLimit::~FileSizeLimit() = default;
