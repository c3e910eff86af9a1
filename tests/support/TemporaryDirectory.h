#pragma once

#include <filesystem>
#include <string>

// A new, empty directory in the OS's folder for temporary files (TMPDIR or
// /tmp, TEMP on Windows), named prefix and random letters; an empty path
// when none could be made. The caller removes it.
std::filesystem::path makeTemporaryDirectory(const std::string& prefix);
