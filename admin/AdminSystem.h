#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/Mutex.h"

class AdminServer;

// The operator list, the banned names and the banned addresses, each kept in
// a text file of the server's folder ("admins.txt", "banned.txt",
// "banned-ip.txt", one entry per line). The lists are read once, when the
// object is made, and all three files are rewritten then and after every
// change. Entries are compared byte for byte: letter case matters.
//
// A change takes effect in memory at once; its files are written by a
// writer thread of the object's own, so a command never waits for the disk
// (each file is flushed to disk before it replaces the old one). The writer
// writes the lists as they were at each change, in the order of the
// changes; when several changes wait, only the latest lists are written,
// which is what the files would hold after writing them all. flush() waits
// for what is pending, and the object is not destroyed before its files are
// written.
//
// Threads: the lists belong to one thread at a time, the server loop once
// it runs (login checks, block changes, chat and console commands), and need
// no lock for it. The writer thread only ever sees copies. `mutex` guards the
// file reads and writes, so two saves never interleave.
class AdminSystem {
public:
    // Keeps the back-pointer (not owned; may be null in tests, in which case
    // the operations that need a player answer false), then loads and
    // rewrites the three files in folder (the empty path: the working
    // directory). A missing file is warned about and created empty. The log
    // lines name the files without the folder.
    AdminSystem(AdminServer* server, std::filesystem::path folder);
    // Waits until the files hold the last change, then frees the lists.
    ~AdminSystem();

    AdminSystem(const AdminSystem&) = delete;
    AdminSystem& operator=(const AdminSystem&) = delete;

    // Appends the entries of the three files to their lists. A file that
    // cannot be opened is logged as a warning and skipped.
    void loadConfigs() EXCLUDES(mutex);
    // Hands a copy of the lists to the writer, which rewrites the three
    // files from it, each file replaced as a whole; returns at once. A file
    // that cannot be written is logged as an error; the others are still
    // written and the lists keep their contents, so the next save writes
    // them.
    void saveConfigs() EXCLUDES(mutex, writerMutex);

    // Waits until every save handed over before the call has been written
    // (or has failed with its error line). Any thread.
    void flush() EXCLUDES(writerMutex);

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
    // The three lists as one value, as the writer gets them.
    struct Lists {
        std::vector<std::string> admins;
        std::vector<std::string> bannedUsers;
        std::vector<std::string> bannedIps;
    };

    // Writes the three files from lists, in the order of their names.
    void writeFiles(const Lists& lists) EXCLUDES(mutex);
    void writerMain() EXCLUDES(writerMutex);

    std::vector<std::string> admins;       // operator names, in file then adding order
    std::vector<std::string> bannedUsers;  // banned user names
    std::vector<std::string> bannedIps;    // banned dotted IPv4 addresses
    AdminServer* server;                   // not owned
    const std::filesystem::path folder;    // where the three files live
    Mutex mutex;                           // guards the file reads and writes only

    // The hand-over to the writer: the latest lists not yet written, and
    // counts of saves handed over and written, which flush compares.
    Mutex writerMutex;
    CondVar writerWork;  // the writer waits on it for a save or the end
    CondVar writerDone;  // flush waits on it
    Lists pending GUARDED_BY(writerMutex);
    uint64_t savesHanded GUARDED_BY(writerMutex) = 0;
    uint64_t savesWritten GUARDED_BY(writerMutex) = 0;
    bool ending GUARDED_BY(writerMutex) = false;
    std::thread writer;  // started by the first save after construction
};
