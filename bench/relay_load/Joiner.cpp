#include "bench/relay_load/Joiner.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "bench/relay_load/Clock.h"
#include "bench/relay_load/Players.h"
#include "bench/relay_load/Report.h"
#include "bench/relay_load/Text.h"
#include "bench/relay_load/Worker.h"

namespace relay_load {

namespace {

constexpr int64_t kChatPeriodNs = 1'000'000'000;
const char* const kEchoWord = "echo ";  // its line: this and the line's number
constexpr double kReceiveBufferSeconds = 0.25;
constexpr int kMinReceiveBuffer = 4096;

enum : int { kChatDue };

}  // namespace

int receiveBufferFor(double rate) {
    return std::max(kMinReceiveBuffer, static_cast<int>(rate * kReceiveBufferSeconds));
}

// It connects now, and a narrow link holds back its reading from the first
// byte on.
void Joiner::arrive(Worker& worker, Client& client, int64_t now) {
    arrivedNs = now;
    if (rate > 0) worker.readAtMost(client, rate, now);
    worker.connect(client);
}

void Joiner::loggedIn(Worker& worker, Client& client, int64_t) { worker.requestLevel(client, 1); }

void Joiner::level(Worker& worker, Client& client, const std::vector<uint8_t>& payload, int64_t at, bool first) {
    Role::level(worker, client, payload, at, first);
    if (first) worker.at(at, client, kChatDue);
}

void Joiner::timer(Worker& worker, Client& client, int what, int64_t dueNs, int) {
    if (what == kChatDue) sayChatLine(worker, client, dueNs);
}

// One chat line a second, numbered, from its level on; it comes back to it
// as "<name>: <line>".
void Joiner::sayChatLine(Worker& worker, Client& client, int64_t dueNs) {
    const int64_t now = nowNs();
    if (now >= worker.run.sendEndNs) return;
    const std::string line = kEchoWord + std::to_string(chatSentNs.size());
    chatSentNs.push_back(now);
    worker.send(client, chatPacket(line));
    worker.at(dueNs + kChatPeriodNs, client, kChatDue);
}

void Joiner::received(Worker& worker, Client& client, uint64_t, const std::vector<uint8_t>& payload, int64_t at) {
    if (payload[0] != kChatMessage || payload.size() < 3 || at > worker.run.endNs) return;
    const std::string_view text = chatTextOf(payload);
    const std::string prefix = client.name + ": " + kEchoWord;
    if (text.substr(0, prefix.size()) != prefix) return;
    const std::string digits(text.substr(prefix.size()));
    char* end = nullptr;
    const long seq = std::strtol(digits.c_str(), &end, 10);
    if (digits.empty() || *end != '\0' || seq < 0 || seq >= static_cast<long>(chatSentNs.size())) return;
    echoDelaysUs.push_back(
        static_cast<uint32_t>(std::min<int64_t>((at - chatSentNs[static_cast<std::size_t>(seq)]) / 1000, UINT32_MAX)));
}

// Counted from its level on: before it, the server owes it nothing.
void Joiner::relay(Worker& worker, Client& client, const Relay& relay, int64_t at) {
    const int64_t level = client.levelNs.load();
    if (relay.hostile || level == 0 || at < level || at > worker.run.endNs) return;
    ++relaysAfterLevel;
    if (at >= lastRelayNs) {
        lastRelayNs = at;
        lastRelayDelayNs = at - relay.sentAt;
    }
}

void reportJoiners(const Report& report) {
    const Run& run = report.run;
    const std::vector<const Client*> joiners = report.ofKind(Kind::Joiner);
    for (const Client* client : joiners) {
        const Joiner& joiner = *client->as<Joiner>();
        std::string text = format("joiner %s (%s, from %s", client->name.c_str(),
                                  joiner.rate > 0 ? format("reads %.0f B/s", joiner.rate).c_str() : "reads all",
                                  Report::addressText(client->source).c_str());
        if (client->connection.receiveBuffer > 0) text += format(", SO_RCVBUF %d", client->connection.receiveBuffer);
        text += "): ";
        if (joiner.arrivedNs == 0) {
            std::printf("%snever arrived: the play ended first\n", text.c_str());
            continue;
        }
        text += format("connected at %s (%.1f s into the play)", report.at(joiner.arrivedNs).c_str(),
                       (joiner.arrivedNs - run.playStartNs) / 1e9);
        if (client->loggedInNs.load() == 0) {
            std::printf("%s, never logged in%s\n", text.c_str(), report.fate(*client).c_str());
            continue;
        }
        text += format(", logged in at %s (slot %d); asked for the level at %s, ",
                       report.at(client->loggedInNs.load()).c_str(), client->serverId.load(),
                       report.at(client->levelRequestNs).c_str());
        const int64_t level = client->levelNs.load();
        if (level == 0) {
            text += "never had it in full";
        } else {
            std::vector<uint32_t> echoes = joiner.echoDelaysUs;
            const Percentiles echo = percentilesMs(echoes);
            text += format("had it in full at %s, %.3f s later; after it: %zu chat lines said, %zu echoed within the "
                           "play",
                           report.at(level).c_str(), (level - client->levelRequestNs) / 1e9, joiner.chatSentNs.size(),
                           joiner.echoDelaysUs.size());
            if (!echoes.empty()) text += format(", echo delay p50 %.1f ms, max %.1f ms", echo.p50, echo.max);
            // Over the time it had the level and its connection.
            int64_t until = run.endNs;
            if (client->goneNs.load() != 0) until = std::min(until, client->goneNs.load());
            const double perSecond =
                until > level ? static_cast<double>(joiner.relaysAfterLevel) / ((until - level) / 1e9) : 0.0;
            text += format("; %llu positions (%.1f a second)", static_cast<unsigned long long>(joiner.relaysAfterLevel),
                           perSecond);
            if (joiner.lastRelayNs != 0) {
                text += format(", the last at %s, %.3f s behind", report.at(joiner.lastRelayNs).c_str(),
                               joiner.lastRelayDelayNs / 1e9);
            }
        }
        text += format("; read %.1f MiB; %s", client->connection.bytesIn / 1048576.0,
                       report.stayed(*client) ? "stayed to the end" : "did not stay");
        std::printf("%s%s%s\n", text.c_str(), report.fate(*client).c_str(), report.departureText(*client).c_str());
    }
    if (!joiners.empty()) {
        std::printf("joiners: their client thread was busy %s of the play\n",
                    report.busyText(*joiners.front()).c_str());
    }
}

}  // namespace relay_load
