#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/ThreadRole.h"

class AdminServer;
class BackgroundWriter;

// The operator list, the banned names and the banned addresses, each kept in
// a text file of the server's folder ("admins.txt", "banned.txt",
// "banned-ip.txt", one entry per line). The lists are read once, when the
// object is made, and all three files are rewritten then and after every
// change. Entries are compared byte for byte: letter case matters.
//
// A change takes effect in memory at once; its files are written by the
// server's writer (common/BackgroundWriter.h), so a command never waits for
// the disk (each file is flushed to disk before it replaces the old one).
// The writer is handed a copy of the lists at each change and writes them
// in the order of the changes; when several changes wait, only the latest
// lists are written, which is what the files would hold after writing them
// all.
//
// Threads: the lists belong to the server loop (login checks, block
// changes, chat and console commands); every operation but the static ones
// requires its role. The writer only ever sees copies.
class AdminSystem {
public:
    // Keeps the back-pointer (not owned; may be null in tests, in which case
    // the operations that need a player answer false) and the writer (not
    // owned; outlives this), then loads and rewrites the three files in
    // folder (the empty path: the working directory) before it returns. A
    // missing file is warned about and created empty. The log lines name the
    // files without the folder.
    AdminSystem(AdminServer* server, std::filesystem::path folder, BackgroundWriter& writer) REQUIRES(serverLoop);

    AdminSystem(const AdminSystem&) = delete;
    AdminSystem& operator=(const AdminSystem&) = delete;

    // Appends the entries of the three files to their lists. A file that
    // cannot be opened is logged as a warning and skipped.
    void loadConfigs() REQUIRES(serverLoop);
    // Hands a copy of the lists to the writer, which rewrites the three
    // files from it, each file replaced as a whole; returns at once. A file
    // that cannot be written is logged as an error; the others are still
    // written and the lists keep their contents, so the next save writes
    // them.
    void saveConfigs() REQUIRES(serverLoop);

    // Removes blanks, tabs, carriage returns and line feeds from both ends.
    // A text made only of those characters is returned unchanged.
    static std::string trim(const std::string& text);

    // Whether a name survives a save and the next start as one entry: not
    // empty, not starting with "#" (read back as a comment), free of line
    // breaks (two entries) and of blanks, tabs, carriage returns and line
    // feeds at either end (trimmed away when read back).
    static bool isStorableName(const std::string& name);

    // True when the player with that client id has been sent the level and
    // its name is in the operator list.
    bool isAdmin(int clientId) REQUIRES(serverLoop);
    // False for an empty name; otherwise whether it is a banned name.
    bool isBanned(const std::string& name) REQUIRES(serverLoop);
    // False for an empty address; otherwise whether it is a banned address.
    bool isIpBanned(const std::string& address) REQUIRES(serverLoop);

    // Adds an operator and saves. False (nothing changes) for a name that is
    // not storable or already listed. The name need not belong to a connected
    // player.
    bool op(const std::string& name) REQUIRES(serverLoop);
    // Removes the first entry equal to the name and saves. False for an empty
    // name or one not listed.
    bool deop(const std::string& name) REQUIRES(serverLoop);
    // Closes the connection of the connected player of that name (level sent)
    // with code 1000 and the reason, "Kicked from server" when it is empty.
    // False when no such player is connected.
    bool kick(const std::string& name, const std::string& reason) REQUIRES(serverLoop);
    // Disconnects the connected player of that name with "Banned from server",
    // then adds the name to the banned names (unless already there) and
    // saves. False, with nothing recorded, when no such player is connected;
    // false, with nobody disconnected, for a name that is not storable.
    bool ban(const std::string& name) REQUIRES(serverLoop);
    // Disconnects the connected player of that name with "Banned from server",
    // then adds that player's address to the banned addresses (unless already
    // there) and saves. False, with nothing recorded, when no such player is
    // connected or its address is unknown.
    bool banip(const std::string& name) REQUIRES(serverLoop);

private:
    // The three lists as one value, as the writer gets them.
    struct Lists {
        std::vector<std::string> admins;
        std::vector<std::string> bannedUsers;
        std::vector<std::string> bannedIps;
    };

    // Writes the three files in folder from lists, in the order of their
    // names: on the writer's thread, and once in the constructor.
    static void writeFiles(const std::filesystem::path& folder, const Lists& lists);

    std::vector<std::string> admins GUARDED_BY(serverLoop);       // operator names, in file then adding order
    std::vector<std::string> bannedUsers GUARDED_BY(serverLoop);  // banned user names
    std::vector<std::string> bannedIps GUARDED_BY(serverLoop);    // banned dotted IPv4 addresses
    AdminServer* const server;                                    // not owned
    const std::filesystem::path folder;                           // where the three files live
    BackgroundWriter& writer;                                     // not owned
};
