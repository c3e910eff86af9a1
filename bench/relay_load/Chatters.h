#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bench/relay_load/Client.h"

namespace relay_load {

// What the server tells a client whose chat line a budget dropped.
constexpr std::string_view kDropNotice = "&cChat is too fast; lines are being dropped.";

// A chat flooder that keeps to its own connection's chat budget: from the
// start of the play it sends the burst the budget holds, less one line, then
// a line as often as the budget refills one, to the end of the sending. Each
// line is `bytes` long.
class PacedChatter : public Role {
public:
    // phase: where in its period, from 0 to 1, its lines after the burst
    // go, so that the chatters' lines spread over the period.
    PacedChatter(int bytes, double phase);

    bool joins() const override { return true; }
    Thread thread() const override { return Thread::Shared; }
    bool hasOwnLine() const override { return false; }
    void play(Worker& worker, Client& client) override;
    void timer(Worker& worker, Client& client, int what, int64_t dueNs, int attempt) override;
    void received(Worker& worker, Client& client, uint64_t length, const std::vector<uint8_t>& payload,
                  int64_t at) override;

    const int bytes;
    const int burst;          // the lines of the burst
    const int64_t periodNs;   // between the lines after it
    const int64_t phaseNs;
    int sent = 0;
    int notices = 0;          // kDropNotice received

private:
    void say(Worker& worker, Client& client);
};

// A player that says one numbered line of `bytes` a second through the play,
// which the measuring players count.
class Talker : public Role {
public:
    explicit Talker(int bytes) : bytes(bytes) {}

    bool joins() const override { return true; }
    void play(Worker& worker, Client& client) override;
    void timer(Worker& worker, Client& client, int what, int64_t dueNs, int attempt) override;
    void received(Worker& worker, Client& client, uint64_t length, const std::vector<uint8_t>& payload,
                  int64_t at) override;
    std::string describe(const Report& report, const Client& client) const override;

    const int bytes;
    int sent = 0;
    int64_t firstNs = 0;
    int notices = 0;
};

// A paced chatter's name as relayed before its lines ("pacedChatter007").
bool isChatterName(std::string_view name);
std::string chatterName(int ordinal);
// The number of a talker's line as an observer gets it ("talker: talk 12
// ttt..."); -1 for any other line.
int talkerLineOf(std::string_view text);
constexpr const char* kTalkerName = "talker";

// The paced chatters together.
void reportChatters(const Report& report);

}  // namespace relay_load
