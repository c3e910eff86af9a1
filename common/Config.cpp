/*
 * Holds the server's settings as strings laid over a table of defaults, reads and rewrites the
 * properties file, and turns values into numbers and flags. load resets to the defaults, overlays
 * the file's key=value lines and writes the merged set straight back, so missing keys appear in
 * the file. set changes only memory until save. load and save call serialize while holding the
 * mutex; getInt and getBool read through getString.
 */
#include "common/Config.h"

#include <ctime>
#include <fstream>

#include "common/Logger.h"
#include "platform/AtomicFile.h"

namespace {

struct KnownKey {
    const char* key;
    const char* value;
};

// The known keys in the order the file lists them.
const KnownKey kKnownKeys[] = {
    {"server-name", "Tumbleroot Server"},
    {"motd", "A Tumbleroot Server"},
    {"port", "25565"},
    {"public", "true"},
    {"verify-names", "true"},
    {"max-players", "16"},
    {"max-connections", "3"},
    {"enable-random-ticks", "true"},
    {"level-width", "256"},
};

bool isTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The white space that the standard base-10 conversion skips.
bool isLeadingSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

Config::Config() {
    for (const KnownKey& known : kKnownKeys) {
        keyOrder.push_back(known.key);
        defaults[known.key] = known.value;
    }
}

std::string Config::trim(const std::string& s) {
    std::size_t begin = 0;
    while (begin < s.size() && isTrimmed(s[begin])) ++begin;
    // Returning early leaves an all-blank string as it is, not empty. Past this point some
    // character is not trimmed, so the backward scan stops at or after begin.
    if (begin == s.size()) return s;
    std::size_t end = s.size();
    while (isTrimmed(s[end - 1])) --end;
    return s.substr(begin, end - begin);
}

void Config::load(const std::string& path) {
    MutexLock lock(mutex);
    filename = path;
    // Starting over from the defaults drops values set before a reload. A key the file lists twice
    // keeps its last value.
    values = defaults;

    std::ifstream in(path, std::ios::binary);
    if (in.is_open()) {
        std::string line;
        while (std::getline(in, line)) {
            line = trim(line);
            if (line.empty() || line[0] == '#') continue;
            // Only the first '=' splits the line, so a value may contain '='. Lines without one
            // are skipped silently.
            std::size_t equals = line.find('=');
            if (equals == std::string::npos) continue;
            values[trim(line.substr(0, equals))] = trim(line.substr(equals + 1));
        }
        in.close();
        Logger::logf(Logger::INFO, "Loaded %s\n", path.c_str());
    } else {
        Logger::logf(Logger::WARNING, "File %s not found, creating default.\n", path.c_str());
    }

    // Written to a temporary file and renamed over the old one, so a crash
    // midway never leaves the operator with a truncated settings file.
    if (platform::replaceFile(path, serialize(true))) {
        Logger::logf(Logger::INFO, "Saved %s\n", path.c_str());
    }
}

std::string Config::serialize(bool withTime) const {
    std::string out = "#Tumbleroot server properties\n";
    if (withTime) {
        out += '#';
        out += std::to_string(static_cast<long long>(std::time(nullptr)));
        out += '\n';
    }
    for (const std::string& key : keyOrder) {
        auto found = values.find(key);
        // The constructor put every key of keyOrder into defaults, so at() finds it. values lacks
        // a known key only before load.
        const std::string& value = found != values.end() ? found->second : defaults.at(key);
        out += key + "=" + value + "\n";
    }
    for (const auto& [key, value] : values) {
        // Keys with no default, such as ones only the file named, follow the known ones, so a
        // rewrite keeps them.
        if (defaults.count(key) != 0) continue;
        out += key + "=" + value + "\n";
    }
    return out;
}

std::string Config::getString(const std::string& key) const {
    MutexLock lock(mutex);
    auto found = values.find(key);
    if (found != values.end()) return found->second;
    auto known = defaults.find(key);
    if (known != defaults.end()) return known->second;
    // A key that is neither set nor known reads as the empty string, which getInt turns into 0 and
    // getBool into false.
    return std::string();
}

int32_t Config::getInt(const std::string& key) const {
    std::string text = getString(key);
    std::size_t pos = 0;
    while (pos < text.size() && isLeadingSpace(text[pos])) ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    // The magnitude of INT32_MIN is one more than INT32_MAX.
    const int64_t limit = negative ? 2147483648LL : 2147483647LL;
    int64_t magnitude = 0;
    bool anyDigit = false;
    // Text after the digits is ignored, so "12abc" gives 12. The limit check returns 0 once the
    // value cannot fit: "2147483648" gives 0, while "-2147483648" reaches exactly its limit and is
    // kept.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        anyDigit = true;
        magnitude = magnitude * 10 + (text[pos] - '0');
        if (magnitude > limit) return 0;
        ++pos;
    }
    if (!anyDigit) return 0;
    return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

bool Config::getBool(const std::string& key) const {
    std::string text = getString(key);
    // Only ASCII letters are lowered, so "TRUE" reads as true while "yes" or "1" read as false.
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text == "true";
}

void Config::set(const std::string& key, const std::string& value) {
    MutexLock lock(mutex);
    values[key] = value;
}

void Config::save() {
    MutexLock lock(mutex);
    // Unlike load, save writes no time line.
    if (platform::replaceFile(filename, serialize(false))) {
        Logger::logf(Logger::INFO, "Saved %s\n", filename.c_str());
    } else {
        Logger::logf(Logger::ERROR, "Failed to save %s\n", filename.c_str());
    }
}
