#pragma once

#include <string>
#include <vector>

#include "common/Mutex.h"

class AdminServer;

// The operator list, the banned names and the banned addresses, each kept in
// a text file of the working directory ("admins.txt", "banned.txt",
// "banned-ip.txt", one entry per line). The lists are read once, when the
// object is made, and all three files are rewritten then and after every
// change. Entries are compared byte for byte: letter case matters.
//
// Threads: the server loop (login checks, block changes, chat commands) and
// the console thread (console commands). Callers serialise every access to
// the lists under the server's own lock, which this class cannot name, so
// that rule is not checked by the compiler; `mutex` guards only the file
// reads and writes, so two saves never interleave.
class AdminSystem {
public:
    // Keeps the back-pointer (not owned; may be null in tests, in which case
    // the operations that need a player answer false), then loads and
    // rewrites the three files. A missing file is warned about and created
    // empty.
    explicit AdminSystem(AdminServer* server);
    // Frees the lists; writes nothing.
    ~AdminSystem() = default;

    AdminSystem(const AdminSystem&) = delete;
    AdminSystem& operator=(const AdminSystem&) = delete;

    // Appends the entries of the three files to their lists. A file that
    // cannot be opened is logged as a warning and skipped.
    void loadConfigs() EXCLUDES(mutex);
    // Rewrites the three files from the lists, each file replaced as a whole.
    // A file that cannot be written is logged as an error; the others are
    // still written and the lists keep their contents.
    void saveConfigs() EXCLUDES(mutex);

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
    bool isAdmin(int clientId);
    // False for an empty name; otherwise whether it is a banned name.
    bool isBanned(const std::string& name);
    // False for an empty address; otherwise whether it is a banned address.
    bool isIpBanned(const std::string& address);

    // Adds an operator and saves. False (nothing changes) for a name that is
    // not storable or already listed. The name need not belong to a connected
    // player.
    bool op(const std::string& name);
    // Removes the first entry equal to the name and saves. False for an empty
    // name or one not listed.
    bool deop(const std::string& name);
    // Closes the connection of the connected player of that name (level sent)
    // with code 1000 and the reason, "Kicked from server" when it is empty.
    // False when no such player is connected.
    bool kick(const std::string& name, const std::string& reason);
    // Disconnects the connected player of that name with "Banned from server",
    // then adds the name to the banned names (unless already there) and
    // saves. False, with nothing recorded, when no such player is connected;
    // false, with nobody disconnected, for a name that is not storable.
    bool ban(const std::string& name);
    // Disconnects the connected player of that name with "Banned from server",
    // then adds that player's address to the banned addresses (unless already
    // there) and saves. False, with nothing recorded, when no such player is
    // connected or its address is unknown.
    bool banip(const std::string& name);

private:
    std::vector<std::string> admins;       // operator names, in file then adding order
    std::vector<std::string> bannedUsers;  // banned user names
    std::vector<std::string> bannedIps;    // banned dotted IPv4 addresses
    AdminServer* server;                   // not owned
    Mutex mutex;                           // guards the file reads and writes only
    const std::string adminsFile = "admins.txt";
    const std::string bannedFile = "banned.txt";
    const std::string bannedIpFile = "banned-ip.txt";
};
