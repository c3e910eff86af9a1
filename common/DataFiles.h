#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// The files the server keeps in its folder. Operators, their scripts and
// their backups know them by these names, and so does the log: a line names
// the file as written here, never the folder it lies in.
namespace dataFiles {

inline constexpr char kLevel[] = "level.dat";
inline constexpr char kSettings[] = "server.properties";
inline constexpr char kAdmins[] = "admins.txt";
inline constexpr char kBanned[] = "banned.txt";
inline constexpr char kBannedIps[] = "banned-ip.txt";
inline constexpr char kExternalUrl[] = "externalurl.txt";

// Every file the server replaces as a whole (platform::AtomicFile), so
// every one beside which a kill may leave a temporary file.
inline constexpr const char* kReplaced[] = {kLevel, kSettings, kAdmins, kBanned, kBannedIps, kExternalUrl};

// The names an unusable level file is kept under, tried in this order:
// "level.dat.bad" for suffix 0, then "level.dat.bad.1", "level.dat.bad.2", ...
inline std::string badLevel(int suffix) {
    const std::string name = std::string(kLevel) + ".bad";
    return suffix == 0 ? name : name + "." + std::to_string(suffix);
}

// The path of the file name in folder, in UTF-8, as the platform layer and
// Level take paths. The empty folder is the working directory: the path is
// then the bare name, so the program opens, and names in the error lines of
// those layers, exactly "level.dat".
inline std::string pathIn(const std::filesystem::path& folder, std::string_view name) {
    const std::u8string joined = (folder / name).u8string();
    return std::string(joined.begin(), joined.end());
}

}  // namespace dataFiles
