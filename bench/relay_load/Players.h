#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bench/relay_load/Client.h"
#include "bench/relay_load/Measure.h"

namespace relay_load {

struct Run;

// A position names its sender and sequence number in x and z (each plus a
// half, exact in a float far beyond any run's counts); y, yaw and pitch are
// check values, so a relay that was not ours, or got mixed up, is told apart.
constexpr float kMarkHeight = 32.0f;   // the y of every measuring player's position
constexpr float kFloodHeight = 48.0f;  // the y of every hostile position, never kMarkHeight
inline float yawOf(int seq) { return static_cast<float>(seq % 360); }
inline float pitchOf(int sender, int seq) { return static_cast<float>((sender * 31 + seq) % 181 - 90); }
// A measuring player's position number seq.
std::vector<uint8_t> markedPosition(int sender, int seq);
// A position that measuring players tell from their own by its y, and whose
// x names the sender, as theirs do.
std::vector<uint8_t> hostilePosition(int sender);
// The index of the client that a relayed position's x names; -1 when it
// names none of `clients`.
int senderOf(float x, std::size_t clients);

// What a measuring player sees of the hostile clients, counted per
// kObserverBucketNs of the play from its start.
struct ObserverView {
    std::vector<uint32_t> floodRelays;  // PLAYER_POSITION of the position flooder
    std::vector<uint32_t> burstRelays;  // PLAYER_POSITION of the position burst
    std::vector<uint64_t> chatBytes;    // payload bytes of the chat flooder's CHAT_MESSAGE
    std::vector<uint32_t> joinLines;    // join lines naming the spawn flooder
    int64_t lastBurstNs = 0;            // the last relay of the burst, at any time
    uint64_t blockUpdates = 0;          // BLOCK_UPDATE of the block changer's cells
    uint64_t burstLines = 0;            // lines of the measuring players' chat burst
    std::vector<uint32_t> flooderChat;  // chat lines of the reconnect flooder's names
    std::vector<uint32_t> flooderAdds;  // ADD_PLAYER naming the reconnect flooder's players
    std::vector<uint32_t> flooderJoins; // join lines naming them
    std::vector<uint32_t> chatterLines; // lines of the paced chatters
    std::vector<uint32_t> floodUpdates; // BLOCK_UPDATE of the block flooders' cells
    std::vector<bool> talkerLines;      // [seq]: the talker's line seq came

    // talkerLines: the most lines the talker can say in the play.
    void start(std::size_t buckets, std::size_t talkerLines);
    // The bucket that a moment falls in; npos outside the play.
    std::size_t bucketOf(const Run& run, int64_t at) const;
};

// A client that sends numbered positions at the run's rate through the play,
// each to be matched by its receivers to the moment it was sent.
class PositionSender : public Role {
public:
    explicit PositionSender(int64_t phaseNs) : phaseNs(phaseNs) {}

    void play(Worker& worker, Client& client) override;
    void timer(Worker& worker, Client& client, int what, int64_t dueNs, int attempt) override;

    int64_t phaseNs;  // its first position's offset into the play
    int sent = 0;
    bool hadLevelAtPlay = false;
    std::vector<bool> seen;  // [sender * maxSeq + seq]: relays already counted

protected:
    enum : int { kPositionDue, kFirstFreeDue };

    // Counts a measuring player's relay into `into`, in its arrival buckets
    // too when `arrivals`; false when it does not count (after the end, or
    // seen before).
    bool count(const Run& run, RelayTally& into, bool arrivals, const Relay& relay, int64_t at);

private:
    void sendPosition(Worker& worker, Client& client, int64_t dueNs);
};

// A measuring player: it sends positions, counts the relays of the others',
// and counts what reaches it of the hostile clients.
class Player : public PositionSender {
public:
    using PositionSender::PositionSender;

    bool joins() const override { return true; }
    bool hasOwnLine() const override { return false; }
    void play(Worker& worker, Client& client) override;
    void timer(Worker& worker, Client& client, int what, int64_t dueNs, int attempt) override;
    void received(Worker& worker, Client& client, uint64_t length, const std::vector<uint8_t>& payload,
                  int64_t at) override;
    void relay(Worker& worker, Client& client, const Relay& relay, int64_t at) override;

    // Whether it counts what reaches it: it had the level when the play
    // began.
    bool observes() const { return hadLevelAtPlay; }

    ObserverView view;
    int64_t burstWrittenNs = 0;  // its chat burst: the socket took the last byte

private:
    enum : int { kChatBurstDue = kFirstFreeDue };

    void sendChatBurst(Worker& worker, Client& client);
    void onChat(const Run& run, uint64_t length, const std::vector<uint8_t>& payload, int64_t at);
    void onAddPlayer(const Run& run, const std::vector<uint8_t>& payload, int64_t at);
};

// A player that plays like the measuring ones but reads at most `rate` bytes
// a second; its relays are counted apart from theirs.
class LimitedReader : public PositionSender {
public:
    LimitedReader(int64_t phaseNs, double rate) : PositionSender(phaseNs), rate(rate) {}

    void join(Worker& worker, Client& client, int64_t now) override;
    void relay(Worker& worker, Client& client, const Relay& relay, int64_t at) override;
    std::string describe(const Report& report, const Client& client) const override;

    const double rate;
    int64_t lastRelayNs = 0;
    int64_t lastRelayDelayNs = 0;
};

// A link of `rate` bytes a second read in turns of this length.
constexpr int64_t kLimitedReadPeriodNs = 10'000'000;

// "<name>: burst ..." from a measuring player's chat burst.
bool isBurstLine(std::string_view text);

}  // namespace relay_load
