/*
 * Draws names of the prefix plus eight random letters under the temporary folder until
 * create_directory makes a new one, giving up after 100 taken names.
 */
#include "tests/support/TemporaryDirectory.h"

#include <random>
#include <system_error>

std::filesystem::path makeTemporaryDirectory(const std::string& prefix) {
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) return {};
    std::random_device seed;
    std::mt19937 engine(seed());
    std::uniform_int_distribution<int> letter('a', 'z');
    // create_directory is false for a name that exists: draw another.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        for (int i = 0; i < 8; ++i) name += static_cast<char>(letter(engine));
        const std::filesystem::path candidate = base / name;
        if (std::filesystem::create_directory(candidate, error)) return candidate;
        // An error other than a taken name stops the search.
        if (error) return {};
    }
    return {};
}
