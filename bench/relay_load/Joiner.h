#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/relay_load/Client.h"

namespace relay_load {

// A client that arrives during the play over a link of its own rate: it logs
// in, asks for the level, then for its spawn, then says one numbered chat
// line a second and times its echo, and stays to the end.
class Joiner : public Role {
public:
    // rate: bytes a second it reads at most (0: all there is); arriveAfterNs:
    // when it connects, from the start of the play.
    Joiner(double rate, int64_t arriveAfterNs) : rate(rate), arriveAfterNs(arriveAfterNs) {}

    int64_t arrivalNs() const override { return arriveAfterNs; }
    Thread thread() const override { return Thread::Shared; }
    bool hasOwnLine() const override { return false; }
    void arrive(Worker& worker, Client& client, int64_t now) override;
    void loggedIn(Worker& worker, Client& client, int64_t at) override;
    void level(Worker& worker, Client& client, const std::vector<uint8_t>& payload, int64_t at, bool first) override;
    void timer(Worker& worker, Client& client, int what, int64_t dueNs, int attempt) override;
    void received(Worker& worker, Client& client, uint64_t length, const std::vector<uint8_t>& payload,
                  int64_t at) override;
    void relay(Worker& worker, Client& client, const Relay& relay, int64_t at) override;

    const double rate;
    const int64_t arriveAfterNs;
    int64_t arrivedNs = 0;
    // Its chat lines' send times by sequence number, and the delays of the
    // echoes.
    std::vector<int64_t> chatSentNs;
    std::vector<uint32_t> echoDelaysUs;
    // The measuring players' relays it got after its level, and the last.
    uint64_t relaysAfterLevel = 0;
    int64_t lastRelayNs = 0;
    int64_t lastRelayDelayNs = 0;

private:
    void sayChatLine(Worker& worker, Client& client, int64_t dueNs);
};

// A joiner on a narrow link asks for a receive buffer of a quarter second of
// its rate, and of 4 KiB at least.
int receiveBufferFor(double rate);

// One line for each joiner.
void reportJoiners(const Report& report);

}  // namespace relay_load
