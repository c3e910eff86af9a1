#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench/relay_load/Client.h"
#include "bench/relay_load/Text.h"

namespace relay_load {

// A player that loses its connection during the play and comes back as a
// game client does. It drops the connection itself by resetting it
// (SO_LINGER 0, so the server sees a reset) and reconnects at once; a
// connection that the server refuses or ends (a close frame at the upgrade
// or at the login, a reset, an end without a close frame) is tried again
// after the retry time. Each time back it logs in, asks for the level, then
// for its spawn. Before the play it joins like any player, and an end then
// is for good.
class Rejoiner : public Role {
public:
    explicit Rejoiner(int64_t retryNs) : retryNs(retryNs) {}

    bool joins() const override { return true; }
    Thread thread() const override { return Thread::Shared; }
    void play(Worker& worker, Client& client) override;
    void arrive(Worker& worker, Client& client, int64_t now) override;
    void upgraded(Worker& worker, Client& client) override;
    void loggedIn(Worker& worker, Client& client, int64_t at) override;
    void level(Worker& worker, Client& client, const std::vector<uint8_t>& payload, int64_t at, bool first) override;
    bool ended(Worker& worker, Client& client, const std::string& how) override;

    // A stretch without a login: from its own reset (or the server's end
    // of a connection it was logged in on) until LOGIN_ACCEPTED came again.
    struct Loss {
        int64_t fromNs = 0;
        int64_t backNs = 0;  // 0: not back by the end
        int attempts = 0;    // connections tried meanwhile
        bool bySelf = true;  // its own reset, not the server's end
    };

    const int64_t retryNs;
    std::vector<Loss> losses;
    int levelsAgain = 0;  // LEVEL_DATA on a connection after a loss
    // How the attempts that did not reach LOGIN_ACCEPTED ended, and how the
    // connections it had logged in on ended when the server ended them.
    Tally refusals;
    Tally endedAfterLogin;

protected:
    // Resets the connection and reconnects at once. The reconnect comes
    // through a timer due now, behind the other timers due by now, so that
    // clients that drop together all reset before any reconnects.
    void drop(Worker& worker, Client& client, int64_t now);
    // It has logged in again after a loss.
    virtual void back(Worker&, Client&, int64_t /*at*/) {}

private:
    bool playing = false;
    bool attemptLevel = false;  // LEVEL_DATA came on this connection
};

// One of the lab's players: behind one address with the others, they all
// reset together at one moment of the play.
class LabPlayer : public Rejoiner {
public:
    LabPlayer(int64_t retryNs, int64_t resetNs) : Rejoiner(retryNs), resetNs(resetNs) {}

    void play(Worker& worker, Client& client) override;
    void timer(Worker& worker, Client& client, int what, int64_t dueNs, int attempt) override;
    bool hasOwnLine() const override { return false; }

    const int64_t resetNs;  // into the play
};

// A phone behind a carrier's address: it stays a random while from each
// login, then resets and reconnects, for the whole play.
class Phone : public Rejoiner {
public:
    // stay: from minNs to maxNs; seed: of its own random stays.
    Phone(int64_t retryNs, int64_t minNs, int64_t maxNs, uint64_t seed)
        : Rejoiner(retryNs), stay(minNs, maxNs), random(seed) {}

    void play(Worker& worker, Client& client) override;
    void timer(Worker& worker, Client& client, int what, int64_t dueNs, int attempt) override;
    bool hasOwnLine() const override { return false; }

protected:
    void back(Worker& worker, Client& client, int64_t at) override;

private:
    void stayFrom(Worker& worker, Client& client, int64_t from);

    std::uniform_int_distribution<int64_t> stay;
    std::mt19937_64 random;
    int connections = 0;  // its logins, so a timer knows the one it was set for
};

// A player behind the carrier's address that joins and stays.
class CarrierPlayer : public Role {
public:
    bool joins() const override { return true; }
    Thread thread() const override { return Thread::Shared; }
    bool hasOwnLine() const override { return false; }
};

// The lab together: who was back at the first try, how long the others
// took, and what refused them.
void reportLab(const Report& report);
// The phones and the carrier players together.
void reportCarrier(const Report& report);

}  // namespace relay_load
