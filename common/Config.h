#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/Mutex.h"

// The server's settings: text keys with text values, nine of them known with
// built-in defaults, read from and rewritten to a key=value file.
//
// Thread safety: every operation but trim takes Config's own mutex, so any
// thread may call them. load and save log under it, so the log's buffer
// lock (common/LogChannel.h) is taken after it; the log never calls back
// into Config, so the two are always taken in that order.
class Config {
public:
    // Fills the known keys and their defaults; values and filename start
    // empty, so getString yields the defaults until load.
    Config();

    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // Resets the values to the defaults, overlays the lines of the file at
    // path ("key=value", trimmed, split at the first "=", comments "#",
    // blank lines and lines without "=" skipped, the last line of a key
    // wins) and logs "Loaded %s\n" at INFO; a file that does not open logs
    // "File %s not found, creating default.\n" at WARNING and keeps the
    // defaults. Then rewrites the file whole (header, time line, the known
    // keys in order, every other key in byte order) and logs "Saved %s\n"
    // at INFO; a file that cannot be written is skipped silently and keeps
    // its old contents.
    void load(const std::string& path);

    // The value of key; else its default when key is known; else "". Never
    // adds a key.
    std::string getString(const std::string& key) const;

    // The leading base-10 integer of getString(key): leading white space, an
    // optional sign, digits up to the first other character. 0 when there is
    // no such integer or it lies outside the signed 32-bit range.
    int32_t getInt(const std::string& key) const;

    // True exactly when getString(key), ASCII letters lower-cased, is "true".
    bool getBool(const std::string& key) const;

    // s without leading and trailing blanks, tabs, CR and LF. A text made
    // only of those characters (or empty) comes back unchanged.
    static std::string trim(const std::string& s);

    // Stores value for key in memory only; the file is not touched.
    void set(const std::string& key, const std::string& value);

    // Rewrites the file given to load like load does, without the time
    // line. Logs "Saved %s\n" at INFO, or "Failed to save %s\n" at ERROR when
    // the file cannot be written (it then keeps its old contents).
    void save();

private:
    // Builds the file's contents; withTime adds the "#<seconds>" line.
    std::string serialize(bool withTime) const REQUIRES(mutex);

    mutable Mutex mutex;
    std::string filename GUARDED_BY(mutex);  // path given to load; "" before
    std::map<std::string, std::string> values GUARDED_BY(mutex);
    std::vector<std::string> keyOrder;            // the known keys in file order; never changes
    std::map<std::string, std::string> defaults;  // never changes after construction
};
