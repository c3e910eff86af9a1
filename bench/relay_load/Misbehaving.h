#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/relay_load/Client.h"

namespace relay_load {

// A client that asks for the level and never reads again.
class NeverReader : public Role {
public:
    void join(Worker& worker, Client& client, int64_t now) override;
    void level(Worker&, Client&, const std::vector<uint8_t>&, int64_t, bool) override {}
    std::string describe(const Report& report, const Client& client) const override;
};

// A client that asks for the level ten times at once and reads 8 KiB every
// 3 s.
class Trickler : public Role {
public:
    void join(Worker& worker, Client& client, int64_t now) override;
    void level(Worker&, Client&, const std::vector<uint8_t>&, int64_t, bool) override {}
    std::string describe(const Report& report, const Client& client) const override;
};

// A player that asks for the level 300 times as the play starts and reads
// everything.
class LevelFlooder : public Role {
public:
    bool joins() const override { return true; }
    void play(Worker& worker, Client& client) override;
    std::string describe(const Report& report, const Client& client) const override;
};

// A player that joins, then reads 64 bytes a second from its spawn on.
class SlowReader : public Role {
public:
    bool joins() const override { return true; }
    bool hasOwnLine() const override { return false; }
    void spawned(Worker& worker, Client& client, int64_t at) override;

    int64_t slowSinceNs = 0;
};

// The slow readers together: how many stayed, and when the others went. A
// reader that does not read cannot see the end of its connection in time:
// the server's last bytes and its FIN wait behind the full window. So the
// server's log tells when each was dropped, and reading what waited after
// the end tells how.
void reportSlowReaders(const Report& report);

}  // namespace relay_load
