/*
 * Holds AtomicFile's shared construction and cleanup, and replaceFile, which calls open, write and
 * commit in that order.
 */
#include "platform/AtomicFile.h"

namespace platform {

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)) {}

AtomicFile::~AtomicFile() { discard(); }

bool replaceFile(const std::string& path, std::string_view contents) {
    AtomicFile file(path);
    if (!file.open()) return false;
    // On an early return the destructor's discard() removes the temporary file, so the target
    // stays as it was.
    if (!file.write(contents)) return false;
    return file.commit();
}

}  // namespace platform
