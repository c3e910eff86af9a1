/*
 * Drives two chat roles of the load run and reports on them. A PacedChatter queues its whole burst
 * at the start timer, then one line per period shifted by its phase; its later turns go through
 * nextTurn, so a late turn is skipped, not doubled. A Talker sends one numbered line a second on a
 * timetable anchored at its first due time. Both count the drop notices they receive.
 * reportChatters sums the chatters once the run is over, and talkerLineOf turns a relayed talker
 * line back into its number.
 */
#include "bench/relay_load/Chatters.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "bench/relay_load/Clock.h"
#include "bench/relay_load/Report.h"
#include "bench/relay_load/Text.h"
#include "bench/relay_load/Worker.h"

namespace relay_load {

namespace {

// The server's chat budget of one connection (server/ChatBudget.h): lines
// and bytes a second, and the bursts of each.
constexpr double kLinesPerSecond = 2;
// With 100-byte lines the constructor gives a burst of min(40, floor(4096 / 100) = 40) - 1 = 39
// lines and a period of max(0.5, 100 / 1024) s = 0.5 s; with 1024-byte lines it gives min(40, 4) -
// 1 = 3 lines every 1 s.
constexpr double kLineBurst = 40;
constexpr double kBytesPerSecond = 1024;
constexpr double kByteBurst = 4096;
constexpr int64_t kTalkPeriodNs = 1'000'000'000;
constexpr std::string_view kChatterPrefix = "pacedChatter";
constexpr std::string_view kTalkWord = "talk ";

// The `what` values that Worker::at hands back to timer, telling the start apart from a paced
// line.
enum : int { kStartDue, kLineDue };

bool isDropNotice(const std::vector<uint8_t>& payload) {
    // A drop notice is a CHAT_MESSAGE whose text equals kDropNotice exactly.
    return payload[0] == kChatMessage && chatTextOf(payload) == kDropNotice;
}

}  // namespace

bool isChatterName(std::string_view name) { return isNumbered(name, kChatterPrefix); }

// The ordinal is padded to three digits: 7 gives "pacedChatter007".
std::string chatterName(int ordinal) { return std::string(kChatterPrefix) + format("%03d", ordinal); }

int talkerLineOf(std::string_view text) {
    // Built once, as "talker: talk ".
    static const std::string prefix = std::string(kTalkerName) + ": " + std::string(kTalkWord);
    if (text.substr(0, prefix.size()) != prefix) return -1;
    // The digits run from the end of the prefix to the next space. "talker: talk 12 ttt" gives
    // "12"; with no space, find returns npos and the rest of the text is taken.
    const std::string digits(text.substr(prefix.size(), text.find(' ', prefix.size()) - prefix.size()));
    char* end = nullptr;
    const long seq = std::strtol(digits.c_str(), &end, 10);
    // An empty number, any character strtol did not consume, or a negative value all give -1.
    return digits.empty() || *end != '\0' || seq < 0 ? -1 : static_cast<int>(seq);
}

// ---- the paced chatter ----

// The burst leaves one line's worth in both buckets, so that a line that
// the server reads a moment early, or the one before it late, still finds
// its price; the lines after it go exactly as fast as the budget refills.
PacedChatter::PacedChatter(int bytes, double phase)
    : bytes(bytes),
      burst(std::max(0, static_cast<int>(std::min(kLineBurst, std::floor(kByteBurst / bytes))) - 1)),
      periodNs(static_cast<int64_t>(std::max(1 / kLinesPerSecond, bytes / kBytesPerSecond) * 1e9)),
      phaseNs(static_cast<int64_t>(phase * static_cast<double>(periodNs))) {}

void PacedChatter::play(Worker& worker, Client& client) { worker.at(worker.run.playStartNs, client, kStartDue); }

void PacedChatter::timer(Worker& worker, Client& client, int what, int64_t dueNs, int) {
    const int64_t now = nowNs();
    // Past the end of sending no timer is set again, so the chatter falls silent for good.
    if (now >= worker.run.sendEndNs) return;
    if (what == kStartDue) {
        // The burst is only queued here and goes out in the single flush below.
        for (int line = 0; line < burst; ++line) say(worker, client);
        worker.flush(client);
        // The first paced line follows a period plus the phase: with a 0.5 s period and phase
        // 0.25, that is 625 ms after the burst.
        worker.at(now + periodNs + phaseNs, client, kLineDue);
        return;
    }
    say(worker, client);
    worker.flush(client);
    // Due at 1000 ms with a 500 ms period but seen at 1700 ms: 1500 is already past, so the next
    // turn is 2000.
    worker.at(nextTurn(dueNs, periodNs, now), client, kLineDue);
}

void PacedChatter::say(Worker& worker, Client& client) {
    // Lines are numbered from 0 and filled with 'p' up to `bytes`.
    worker.queue(client, chatPacket(numberedLine("pace ", sent++, bytes, 'p')));
}

void PacedChatter::received(Worker&, Client&, uint64_t, const std::vector<uint8_t>& payload, int64_t) {
    notices += isDropNotice(payload);
}

void reportChatters(const Report& report) {
    const std::vector<const Client*> chatters = report.ofKind(Kind::PacedChatter);
    // The report shows the first chatter's bytes, burst and period as the figures of the whole
    // group.
    const PacedChatter& first = *chatters.front()->as<PacedChatter>();
    int sent = 0, notices = 0, told = 0;
    for (const Client* client : chatters) {
        const PacedChatter& chatter = *client->as<PacedChatter>();
        sent += chatter.sent;
        notices += chatter.notices;
        // Counts the chatters that got at least one notice.
        told += chatter.notices > 0;
    }
    Tally gone;
    // Fills `gone` with a tally of how the chatters that did not stay ended.
    const int stayed = report.stayedCount(chatters, gone);
    std::string text = format("paced chatters: %zu from %d addresses (%s on), lines of %d bytes, each a burst of %d "
                              "lines as the play began, then one every %.3f s: %d lines sent in all; drop notices "
                              "(\"%s\") received: %d, by %d of them; %d stayed to the end",
                              chatters.size(), report.run.options.pacedChatAddresses,
                              Report::addressText(chatters.front()->source).c_str(), first.bytes, first.burst,
                              first.periodNs / 1e9, sent, std::string(kDropNotice).c_str(), notices, told, stayed);
    if (!gone.empty()) text += " (the others: " + tallyText(gone) + ")";
    std::printf("%s; their client thread was busy %s of the play\n", text.c_str(),
                report.busyText(*chatters.front()).c_str());
}

// ---- the talker ----

void Talker::play(Worker& worker, Client& client) { worker.at(worker.run.playStartNs, client, kLineDue); }

void Talker::timer(Worker& worker, Client& client, int, int64_t dueNs, int) {
    if (nowNs() >= worker.run.sendEndNs) return;
    // Notes when the first line actually went out; 0 means none has yet.
    if (firstNs == 0) firstNs = nowNs();
    worker.send(client, chatPacket(numberedLine(kTalkWord, sent++, bytes, 't')));
    // The next turn is set from the due time, not from now, so a late line does not push back the
    // ones after it.
    worker.at(dueNs + kTalkPeriodNs, client, kLineDue);
}

void Talker::received(Worker&, Client&, uint64_t, const std::vector<uint8_t>& payload, int64_t) {
    notices += isDropNotice(payload);
}

std::string Talker::describe(const Report& report, const Client& client) const {
    return format("from %s; said %d lines of %d bytes, one a second from %s; received the drop notice %d times",
                  Report::addressText(client.source).c_str(), sent, bytes, report.at(firstNs).c_str(), notices);
}

}  // namespace relay_load
