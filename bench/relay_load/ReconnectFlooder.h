#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/relay_load/Client.h"
#include "bench/relay_load/Text.h"

namespace relay_load {

// The names the reconnect flooder logs in with: this and a serial number.
constexpr std::string_view kFlooderNamePrefix = "rf";
// The length of the long name of the "longname" mode.
constexpr std::size_t kLongNameBytes = 2000;

// One of the reconnect flooder's connections: from the start of the play it
// connects, upgrades and logs in as fast as the server lets it, again and
// again, each time under a new name; in the "chat" mode it sends chat lines,
// spawn requests and a close frame behind its LOGIN, in the others a close
// frame at LOGIN_ACCEPTED. Each attempt ends at the server's close frame or
// end, or after a while.
class ReconnectFlooder : public Role {
public:
    // mode: "chat", "bare" or "longname"; names: the names given so far,
    // shared by the flooder's connections (which one thread serves).
    ReconnectFlooder(std::string mode, std::shared_ptr<int> names) : mode(std::move(mode)), names(std::move(names)) {}

    int64_t arrivalNs() const override { return 0; }
    Thread thread() const override { return Thread::Shared; }
    bool hasOwnLine() const override { return false; }
    void arrive(Worker& worker, Client& client, int64_t now) override;
    bool packet(Worker& worker, Client& client, uint64_t length, const std::vector<uint8_t>& payload,
                int64_t at) override;
    bool ended(Worker& worker, Client& client, const std::string& how) override;
    void timer(Worker& worker, Client& client, int what, int64_t dueNs, int attempt) override;

    const std::string mode;
    int64_t startNs = 0;
    int64_t endNs = 0;  // its attempts stopped with the sending
    // The attempt under way (its number, whether its login was accepted)
    // and the tallies of all, with how each ended, counted by its text.
    int attempts = 0;
    int upgrades = 0;
    int accepted = 0;
    int refused = 0;
    bool attemptAccepted = false;
    Tally endings;

private:
    void login(Worker& worker, Client& client);
    // The attempt is over, however it ended; the next begins at once, or a
    // moment later when this one could not even connect.
    void endAttempt(Worker& worker, Client& client, std::string how, bool reset);

    std::shared_ptr<int> names;
};

// A name the reconnect flooder logs in with: the prefix and digits.
bool isFlooderName(std::string_view name);
// The name a server gives in place of one it does not take: "Player" and
// the slot. No other client of the benchmark sends such a name.
bool isStandInName(std::string_view name);
// "&e<name> joined the game": of a name, whether a text is one, and the
// name in it.
std::string joinLineOf(std::string_view name);
bool isJoinLine(std::string_view text);
std::string_view joinedName(std::string_view joinLine);

// The flooder's connections together.
void reportReconnectFlooder(const Report& report);

}  // namespace relay_load
