/*
 * Prints the run's closing report once the play is over, reading the shared Run, the server's log
 * and the tallies that the client threads left behind. Every moment is shown relative to origin
 * through at() and placed in a phase by phaseAt(), with 0 standing for a moment that never came.
 * The sections join(), play(), observers(), link() and clients() print their own lines. Helpers
 * such as fate(), stayed(), spanText() and ofKind() are also used by the report functions of the
 * other client kinds, which clients() calls with *this.
 */
#include "bench/relay_load/Report.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cstdio>

#include "bench/relay_load/Chatters.h"
#include "bench/relay_load/Flooders.h"
#include "bench/relay_load/Joiner.h"
#include "bench/relay_load/LevelChangers.h"
#include "bench/relay_load/Misbehaving.h"
#include "bench/relay_load/Players.h"
#include "bench/relay_load/ReconnectFlooder.h"
#include "bench/relay_load/Rejoiners.h"
#include "bench/relay_load/Text.h"

namespace relay_load {

namespace {

// Turns the TCP state recorded for an unread connection into words. No TCP state has the number 0,
// so 0 reads as "unknown", and every state not named here reads as "closing".
const char* tcpStateName(int state) {
    switch (state) {
        case TCP_ESTABLISHED: return "established";
        case TCP_CLOSE_WAIT: return "closed by the server (FIN received)";
        case TCP_CLOSE: return "reset";
        case 0: return "unknown";
        default: return "closing";
    }
}

// The measuring players that had the level when the play began, which count
// what reaches them.
std::vector<const Player*> observersOf(const Run& run) {
    // Keeps, in client order, only the clients that as<Player>() yields a player for and whose
    // observes() is true.
    std::vector<const Player*> observers;
    for (const auto& client : run.clients) {
        const Player* player = client->as<Player>();
        if (player && player->observes()) observers.push_back(player);
    }
    return observers;
}

// One figure of every observer.
template <class Figure>
auto eachView(const std::vector<const Player*>& observers, Figure figure) {
    // The element type comes from decltype, which never evaluates front(), so an empty observers
    // list gives an empty result. The values keep the observers' order.
    std::vector<decltype(figure(observers.front()->view))> values;
    for (const Player* observer : observers) values.push_back(figure(observer->view));
    return values;
}

}  // namespace

// ---- what the parts share ----

std::string Report::at(int64_t ns) const {
    // 0 marks a moment that never came. Otherwise the time is shown in seconds after origin: with
    // origin at 5.000 s, 6.234 s prints "t=1.234 s".
    if (ns == 0) return "never";
    return format("t=%.3f s", (ns - origin) / 1e9);
}

// The join runs from origin up to, but not including, playStartNs. The play includes its last
// moment, endNs, so an event stamped exactly at endNs still counts as play.
std::string Report::phaseAt(int64_t ns) const {
    if (ns < origin) return "before the join";
    if (ns < run.playStartNs) return "join";
    if (ns <= run.endNs) return "play";
    return "after the play";
}

// The client's own account of the end wins when goneNs is set. A connection that stopped being
// read can still hold bytes the server sent before closing, so its socket state only tells what
// lies behind them.
std::string Report::fate(const Client& client) const {
    const Connection& connection = client.connection;
    if (client.goneNs.load()) {
        return format("; it saw the connection end at %s (%s): %s", at(client.goneNs.load()).c_str(),
                      phaseAt(client.goneNs.load()).c_str(), client.goneHow.c_str());
    }
    if (!connection.reading) {
        // Whatever the server did, it sits behind the unread bytes.
        std::string text = format("; at the end %d bytes waited unread and its socket was %s", connection.unreadBytes,
                                  tcpStateName(connection.tcpState));
        // tcpChangedNs of 0 means no change of state was seen, and then no time is added.
        if (connection.tcpChangedNs) text += format(" (since %s)", at(connection.tcpChangedNs).c_str());
        if (!connection.drainedHow.empty()) text += "; what waited ended in: " + connection.drainedHow;
        return text;
    }
    return "; still connected at the end";
}

// Returns an empty string when the log is not watched, so callers can append the result
// unconditionally.
std::string Report::departureText(const Client& client) const {
    if (!log.watching()) return "";
    const int64_t left = log.departureOf(client.name);
    return left ? format("; the server logged its departure at %s (%s)", at(left).c_str(), phaseAt(left).c_str())
                : "; the server logged no departure";
}

int64_t Report::departureOf(const Client& client) const {
    return log.watching() ? log.departureOf(client.name) : 0;
}

// Stays only if the link is not Link::Idle and neither the client nor the log saw it leave by the
// end. An ending just after endNs (endNs + 1) still counts as stayed.
bool Report::stayed(const Client& client) const {
    const int64_t gone = client.goneNs.load();
    const int64_t left = departureOf(client);
    return client.connection.link != Link::Idle && (gone == 0 || gone > run.endNs) && (left == 0 || left > run.endNs);
}

// Each client that did not stay adds one entry to gone. It is the client's own account when it saw
// the end, and otherwise the fixed label for a departure known only from the log.
int Report::stayedCount(const std::vector<const Client*>& clients, Tally& gone) const {
    int count = 0;
    for (const Client* client : clients) {
        if (stayed(*client)) {
            ++count;
        } else {
            addTo(gone, client->goneNs.load() != 0 ? client->goneHow : "gone by the server's log");
        }
    }
    return count;
}

std::string Report::busyText(const Client& client) const {
    // The busy time belongs to the worker thread that runs this client, looked up by the client's
    // index, so clients sharing a worker show the same figure. A busy time of 1.5 s over a 10 s
    // play prints "15.0 %".
    const int64_t busy = workerBusyNs[static_cast<std::size_t>(run.workerOf[static_cast<std::size_t>(client.index)])];
    return format("%.1f %%", 100.0 * static_cast<double>(busy) / static_cast<double>(run.endNs - run.playStartNs));
}

std::string Report::receivedText(const Client& client) const {
    return format("received %.1f MiB", static_cast<double>(client.connection.bytesIn) / 1048576.0);
}

// Takes the moments by value, so sorting leaves the caller's vector untouched. It expects at least
// one moment. The middle is the lower median: with four moments it is the second one.
std::string Report::spanText(std::vector<int64_t> times) const {
    std::sort(times.begin(), times.end());
    return format("between %s and %s, half of them by %s", at(times.front()).c_str(), at(times.back()).c_str(),
                  at(times[(times.size() - 1) / 2]).c_str());
}

// source is in network byte order, as in_addr expects. inet_ntoa's text is copied into the
// returned string at once.
std::string Report::addressText(in_addr_t source) {
    in_addr address{};
    address.s_addr = source;
    return inet_ntoa(address);
}

std::vector<const Client*> Report::ofKind(Kind kind) const {
    // The pointers still belong to run.clients and stay valid only as long as the run does.
    std::vector<const Client*> found;
    for (const auto& client : run.clients) {
        if (client->kind == kind) found.push_back(client.get());
    }
    return found;
}

// ---- the join and the play ----

void Report::join(bool joined, int64_t waitEnd) const {
    // Only players that sent REQUEST_LEVEL count. A level or a spawn counts only if it came by
    // waitEnd. first is the earliest request, and last is the latest level to arrive.
    int players = 0, withLevel = 0, spawned = 0;
    int64_t first = 0, last = 0;
    for (const Client* client : ofKind(Kind::Player)) {
        if (client->levelRequestNs == 0) continue;
        ++players;
        // 0 means no request seen yet, so the first request found always sets first.
        if (first == 0 || client->levelRequestNs < first) first = client->levelRequestNs;
        const int64_t level = client->levelNs.load();
        if (level != 0 && level <= waitEnd) {
            ++withLevel;
            last = std::max(last, level);
        }
        spawned += client->spawnNs.load() != 0 && client->spawnNs.load() <= waitEnd;
    }
    if (players == 0) {
        std::puts("join: no measuring player asked for the level");
        return;
    }
    std::printf("join: %d/%d measuring players got LEVEL_DATA, %d spawned; ", withLevel, players, spawned);
    // The join time is given only when every counted player got the level and the join was judged
    // complete. With a first request at 1.0 s and a last level at 3.5 s, it prints 2.500 s.
    if (withLevel == players && joined) {
        std::printf("join time %.3f s (first REQUEST_LEVEL to last LEVEL_DATA in full)\n", (last - first) / 1e9);
    } else if (withLevel > 0) {
        std::printf("gave up after %.1f s, the last LEVEL_DATA came %.3f s after the first REQUEST_LEVEL\n",
                    (waitEnd - origin) / 1e9, (last - first) / 1e9);
    } else {
        std::printf("gave up after %.1f s\n", (waitEnd - origin) / 1e9);
    }
    if (log.watching()) {
        // The play's window ends at endNs + 1 because levelSendsBetween excludes its end, and
        // phaseAt counts endNs itself as part of the play.
        std::printf("server log: %d LEVEL_DATA sent during the join, %d during the play\n",
                    log.levelSendsBetween(origin, run.playStartNs),
                    log.levelSendsBetween(run.playStartNs, run.endNs + 1));
    }
}

void Report::play(RelayTally& total) const {
    // When every client is hostile, there is no measuring player to send or receive positions.
    if (run.options.clients == hostileCount(run.options)) {
        std::puts("play: no measuring players, so no relay to measure");
        return;
    }
    // Each position of a measuring player should reach every other measuring
    // player that had the level when the play began.
    const std::vector<const Client*> players = ofKind(Kind::Player);
    int receivers = 0, senders = 0;
    uint64_t sent = 0, expected = 0;
    for (const Client* client : players) receivers += client->as<Player>()->observes();
    for (const Client* client : players) {
        const Player& player = *client->as<Player>();
        if (player.sent == 0) continue;
        ++senders;
        sent += static_cast<uint64_t>(player.sent);
        // A sender that is itself a receiver does not expect its own positions back. With 10
        // receivers, a receiving sender that sent 100 positions adds 900 expected relays.
        expected += static_cast<uint64_t>(player.sent) * static_cast<uint64_t>(receivers - player.observes());
    }
    std::printf("play: %d measuring players sent %llu POSITION; %d of them had the level and count as receivers\n",
                senders, static_cast<unsigned long long>(sent), receivers);
    const Percentiles delay = percentilesMs(total.delaysUs);
    if (total.counted > 0) {
        std::printf("relay delay: p50 %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms (%llu relays)\n", delay.p50,
                    delay.p90, delay.p99, delay.max, static_cast<unsigned long long>(total.counted));
    } else {
        std::puts("relay delay: no relay received");
    }
    // The delivered share counts only relays received in time. Late relays, duplicates and the
    // other rejects are listed beside it but not counted.
    std::printf("delivered: %.2f %% of %llu expected relays (%llu received in time, %llu after the end; duplicates "
                "%llu, unmatched %llu, malformed %llu, wrong sender id %llu)\n",
                expected ? 100.0 * static_cast<double>(total.counted) / static_cast<double>(expected) : 0.0,
                static_cast<unsigned long long>(expected), static_cast<unsigned long long>(total.counted),
                static_cast<unsigned long long>(total.afterEnd), static_cast<unsigned long long>(total.duplicates),
                static_cast<unsigned long long>(total.unmatched), static_cast<unsigned long long>(total.malformed),
                static_cast<unsigned long long>(total.wrongSender));
    pause(total.arrivals);
    const Percentiles late = percentilesMs(total.lateSendsUs);
    std::printf("client side: sends behind their timetable p99 %.3f ms, max %.3f ms; busiest client thread busy "
                "%.1f %% of the play\n",
                late.p99, late.max, 100.0 * total.busyNs / static_cast<double>(run.endNs - run.playStartNs));
}

// The longest stretch without any relay arriving while positions were being
// sent: how long the server stood still.
void Report::pause(const std::vector<uint32_t>& arrivals) const {
    // The sending time is split into buckets of kArrivalBucketNs counted from the start of the
    // play. Buckets past the end of arrivals count as empty.
    const std::size_t sending = static_cast<std::size_t>((run.sendEndNs - run.playStartNs) / kArrivalBucketNs);
    std::size_t bestStart = 0, bestLength = 0, runStart = 0;
    // The extra pass at i == sending is never empty, so it closes a pause that runs to the end.
    // With sending 5 and arrivals {3,0,0,4,0}, the longest pause is buckets 1 and 2. Because only
    // a longer run replaces it, the earliest of equal pauses is kept.
    for (std::size_t i = 0; i <= sending; ++i) {
        const bool empty = i < sending && (i >= arrivals.size() || arrivals[i] == 0);
        if (empty) continue;
        if (i - runStart > bestLength) {
            bestLength = i - runStart;
            bestStart = runStart;
        }
        runStart = i + 1;
    }
    // With no empty bucket, the length stays 0 and the pause is reported from the start of the
    // play.
    const int64_t from = run.playStartNs + static_cast<int64_t>(bestStart) * kArrivalBucketNs;
    std::printf("longest pause in relay arrivals while positions were sent: %.2f s (%s to %s)\n",
                static_cast<double>(bestLength) * kArrivalBucketNs / 1e9, at(from).c_str(),
                at(from + static_cast<int64_t>(bestLength) * kArrivalBucketNs).c_str());
}

// ---- what the observers saw ----

// The hostile clients as the measuring players saw them: for each figure the
// busiest player's worst window, and the mean over the players and the play.
void Report::observers() const {
    const Options& o = run.options;
    // Without any hostile client enabled, this section prints nothing at all.
    if (!o.positionFlooder && !o.chatFlooder && !o.spawnFlooder && o.positionBurst == 0 && o.blockChanger <= 0 &&
        o.reconnectFlooder.empty() && o.chatBurst == 0 && o.pacedChatters == 0 && !o.talker &&
        o.blockFlooders == 0) {
        return;
    }
    const std::vector<const Player*> observers = observersOf(run);
    if (observers.empty()) {
        std::puts("observers: no measuring player had the level when the play began");
        return;
    }
    const double players = static_cast<double>(observers.size());
    const double play = playSeconds();
    // Windows are passed to bucketFigures as a count of observer buckets: one 1-s window and one
    // 5-s window.
    const std::size_t second = static_cast<std::size_t>(kRelayWindowNs / kObserverBucketNs);
    const std::size_t fiveSeconds = static_cast<std::size_t>(kLineWindowNs / kObserverBucketNs);
    auto buckets = [&](auto member) {
        // Gives, for each observer, a pointer to the chosen bucket member of its view rather than
        // a copy.
        return eachView(observers, [&](const ObserverView& view) { return &(view.*member); });
    };
    std::printf("observers: %zu measuring players with the level count what reached them of the hostile clients "
                "during the play\n",
                observers.size());
    if (o.positionFlooder) {
        const BucketFigures flood = bucketFigures(buckets(&ObserverView::floodRelays), second, play);
        std::printf("  position flooder: %.0f PLAYER_POSITION of it a second per player on average over the play, "
                    "%llu in the worst 1-s window of the busiest player\n",
                    flood.perSecond, static_cast<unsigned long long>(flood.worst));
    }
    if (o.chatFlooder) {
        const BucketFigures chat = bucketFigures(buckets(&ObserverView::chatBytes), fiveSeconds, play);
        // The size of one flooded line as relayed, used to turn the worst window's bytes into a
        // count of lines.
        const double line = static_cast<double>(3 + run.chatFloodPrefix.size() + kChatFloodBytes);
        std::printf("  chat flooder: %.2f MiB of its CHAT_MESSAGE (%.0f lines) in the worst 5-s window of the "
                    "busiest player; %.2f MiB a second per player on average over the play\n",
                    static_cast<double>(chat.worst) / 1048576.0, static_cast<double>(chat.worst) / line,
                    chat.perSecond / 1048576.0);
    }
    if (o.spawnFlooder) {
        const BucketFigures joins = bucketFigures(buckets(&ObserverView::joinLines), fiveSeconds, play);
        std::printf("  spawn flooder: %llu join lines naming it in the worst 5-s window of the busiest player; %.0f "
                    "a second per player on average over the play\n",
                    static_cast<unsigned long long>(joins.worst), joins.perSecond);
    }
    if (o.positionBurst) {
        const BucketFigures burst = bucketFigures(buckets(&ObserverView::burstRelays), second, play);
        int64_t lastBurst = 0;
        uint64_t sum = 0;
        for (const Player* observer : observers) {
            // The last relay is the latest one over all observers. The mean is the sum of each
            // observer's received relays over the number of observers: with 500, 400 and 300 of a
            // 1000-position burst, it reads 400 (40.0 %).
            lastBurst = std::max(lastBurst, observer->view.lastBurstNs);
            sum += total(observer->view.burstRelays);
        }
        const double mean = static_cast<double>(sum) / players;
        std::printf("  position burst: %.0f of its %d positions (%.1f %%) reached a player on average within the "
                    "play, %llu in the worst 1-s window of the busiest player; the last relay of it arrived at %s\n",
                    mean, o.positionBurst, 100.0 * mean / o.positionBurst, static_cast<unsigned long long>(burst.worst),
                    at(lastBurst).c_str());
    }
    if (o.blockChanger > 0) {
        // The changer is the first client of its kind.
        const BlockChanger& changer = *ofKind(Kind::BlockChanger).front()->as<BlockChanger>();
        const std::vector<uint64_t> got =
            eachView(observers, [](const ObserverView& view) { return view.blockUpdates; });
        std::printf("  block changer: it sent %d BLOCK_CHANGE in the play; BLOCK_UPDATE of its cells that reached a "
                    "player: %s\n",
                    changer.changes, spreadText(got).c_str());
    }
    if (o.chatBurst > 0) {
        int senders = 0;
        int64_t sentAt = 0;
        // Only players that actually wrote their burst count as senders. The time shown is the
        // latest write among them.
        for (const Client* client : ofKind(Kind::Player)) {
            const int64_t written = client->as<Player>()->burstWrittenNs;
            if (written == 0) continue;
            ++senders;
            sentAt = std::max(sentAt, written);
        }
        std::printf("  chat burst: %d measuring players sent %d lines each, the last at %s; of their %llu lines, a "
                    "player received %s within the play\n",
                    senders, o.chatBurst, at(sentAt).c_str(),
                    static_cast<unsigned long long>(senders) * static_cast<unsigned long long>(o.chatBurst),
                    spreadText(eachView(observers, [](const ObserverView& view) { return view.burstLines; })).c_str());
    }
    // Shared wording for the remaining figures, which are each given as a per-second mean and a
    // worst 1-s window.
    auto rate = [&](auto member) {
        const BucketFigures figures = bucketFigures(buckets(member), second, play);
        return format("%.1f a second per player on average over the play, %llu in the worst 1-s window of the "
                      "busiest player",
                      figures.perSecond, static_cast<unsigned long long>(figures.worst));
    };
    if (!o.reconnectFlooder.empty()) {
        std::printf("  reconnect flooder: chat lines from its names %s; ADD_PLAYER naming its players %s; join lines "
                    "naming them or no one %s\n",
                    rate(&ObserverView::flooderChat).c_str(), rate(&ObserverView::flooderAdds).c_str(),
                    rate(&ObserverView::flooderJoins).c_str());
    }
    if (o.blockFlooders > 0) {
        uint64_t changes = 0;
        for (const Client* client : ofKind(Kind::BlockFlooder)) {
            // The BLOCK_CHANGE count is the sum of the frames sent by every block flooder.
            changes += client->as<PacketFlooder>()->flood.frames(*client);
        }
        std::printf("  block flooders: they sent %llu BLOCK_CHANGE in the play; BLOCK_UPDATE of their cells %s\n",
                    static_cast<unsigned long long>(changes), rate(&ObserverView::floodUpdates).c_str());
    }
    if (o.pacedChatters > 0) {
        std::printf("  paced chatters: their lines %s\n", rate(&ObserverView::chatterLines).c_str());
    }
    if (o.talker) {
        const int said = ofKind(Kind::Talker).front()->as<Talker>()->sent;
        const std::vector<uint64_t> got =
            eachView(observers, [](const ObserverView& view) {
                // Each observer's count is the number of true entries among the talker's lines,
                // and the share is taken against what the talker sent. Zero lines sent gives 0 %.
                return static_cast<uint64_t>(std::count(view.talkerLines.begin(), view.talkerLines.end(), true));
            });
        const double mean = static_cast<double>(total(got)) / players;
        std::printf("  talker: of its %d lines, a player received %s: %.1f %%\n", said, spreadText(got).c_str(),
                    said > 0 ? 100.0 * mean / said : 0.0);
    }
}

// ---- the shaped link ----

void Report::link() const {
    const Options& o = run.options;
    const double rate = o.linkRate;
    // Rates of at least 1e6 bit/s are shown in Mbit/s, and lower ones in kbit/s: 2.5e6 prints "2.5
    // Mbit/s", and 512000 prints "512 kbit/s".
    std::string text = format("link: %g %s to the clients, a queue of %g ms", rate >= 1e6 ? rate / 1e6 : rate / 1e3,
                              rate >= 1e6 ? "Mbit/s" : "kbit/s", o.linkQueueMs);
    // linkDownNs of 0 means the link never went down. A down link with linkUpNs of 0 stayed down
    // to the end.
    if (run.linkDownNs != 0) {
        text += format("; down at %s (%.1f s into the play), ", at(run.linkDownNs).c_str(),
                       (run.linkDownNs - run.playStartNs) / 1e9);
        text += run.linkUpNs != 0 ? format("up again at %s", at(run.linkUpNs).c_str()) : std::string("for good");
    }
    std::printf("%s\n", text.c_str());
    int players = 0, withLevel = 0;
    int64_t firstRequest = 0, lastLevel = 0;
    Tally endings;
    // Unlike join(), a level counts here whenever it came, not only by the end of the wait.
    for (const Client* client : ofKind(Kind::Player)) {
        if (client->levelRequestNs == 0) continue;
        ++players;
        if (firstRequest == 0 || client->levelRequestNs < firstRequest) firstRequest = client->levelRequestNs;
        if (client->levelNs.load() != 0) {
            ++withLevel;
            lastLevel = std::max(lastLevel, client->levelNs.load());
        }
        if (client->goneNs.load() != 0) addTo(endings, client->goneHow);
    }
    text = format("link: %d of %d measuring players had the level", withLevel, players);
    if (withLevel > 0) {
        text += format(", the last at %s, %.1f s after the first REQUEST_LEVEL%s", at(lastLevel).c_str(),
                       (lastLevel - firstRequest) / 1e9, withLevel == players ? " (all of them)" : "");
    }
    text += endings.empty() ? "; none was ended" : "; ended, as they saw it: " + tallyText(endings);
    std::printf("%s\n", text.c_str());
    for (const auto& client : run.clients) {
        // Only clients that upgraded or saw their connection end get a line of their own.
        if (client->upgradedNs.load() == 0 && client->goneNs.load() == 0) continue;
        text = format("  %s %s (", kindName(client->kind), client->name.c_str());
        // A negative serverId means the client never learnt its slot.
        if (client->serverId.load() >= 0) text += format("slot %d, ", client->serverId.load());
        text += "from " + addressText(client->source) + "): ";
        const int64_t level = client->levelNs.load();
        text += level != 0 ? format("level at %s, %.1f s after its request", at(level).c_str(),
                                    (level - client->levelRequestNs) / 1e9)
                           : std::string("never had the level");
        text += fate(*client);
        if (log.watching() && client->serverId.load() >= 0) {
            // A close is matched by slot, by dotted address and by coming no earlier than the
            // login. This keeps an earlier connection that held the same slot from being taken.
            const ServerLog::Closed* closed =
                log.closedOf(client->serverId.load(), addressText(client->source), client->loggedInNs.load());
            // A client that came back on another connection is followed on
            // its first.
            const Rejoiner* rejoiner = client->as<Rejoiner>();
            const char* which = rejoiner && !rejoiner->losses.empty() ? "its first connection" : "it";
            text += closed ? format("; the server closed %s at %s (%s): %s", which, at(closed->atNs).c_str(),
                                    phaseAt(closed->atNs).c_str(), closed->rule.c_str())
                           : format("; the server logged no close of %s", which);
            text += departureText(*client);
        }
        std::printf("%s\n", text.c_str());
    }
}

// ---- what became of the clients ----

// Every measuring player that was ended, counted by what it saw.
void Report::endedPlayers() const {
    Tally endings;
    // first and last are the earliest and latest endings, with 0 meaning none seen yet.
    int64_t first = 0, last = 0;
    for (const Client* client : ofKind(Kind::Player)) {
        const int64_t gone = client->goneNs.load();
        if (gone == 0) continue;
        addTo(endings, client->goneHow);
        first = first == 0 ? gone : std::min(first, gone);
        last = std::max(last, gone);
    }
    if (endings.empty()) {
        std::puts("measuring players ended, by what they saw: none");
        return;
    }
    std::printf("measuring players ended, by what they saw: %s; the first at %s, the last at %s\n",
                tallyText(endings).c_str(), at(first).c_str(), at(last).c_str());
}

void Report::clients() const {
    int lost = 0;
    std::string first;
    // lost counts every player that saw its end. first describes the first such player in client
    // order, which need not be the earliest to end.
    for (const Client* client : ofKind(Kind::Player)) {
        if (client->goneNs.load() == 0) continue;
        if (lost++ == 0) {
            first = format("%s at %s (%s): %s", client->name.c_str(), at(client->goneNs.load()).c_str(),
                           phaseAt(client->goneNs.load()).c_str(), client->goneHow.c_str());
        }
    }
    std::printf("measuring players disconnected: %d%s%s\n", lost, lost ? ", first " : "", first.c_str());
    // The tally of ended players is printed only when the options call for the play's roles.
    if (hasRolesOfThePlay(run.options)) endedPlayers();
    for (const auto& client : run.clients) {
        if (client->role->hasOwnLine()) misbehaving(*client);
    }
    // The report functions of the other client kinds run last, each reading this report.
    if (run.options.levelHoarders) reportHoarders(*this);
    if (run.options.slowReaders) reportSlowReaders(*this);
    if (!run.options.joiners.empty()) reportJoiners(*this);
    if (!run.options.reconnectFlooder.empty()) reportReconnectFlooder(*this);
    if (run.options.lab) reportLab(*this);
    if (run.options.phones || run.options.carrierPlayers) reportCarrier(*this);
    if (run.options.pacedChatters) reportChatters(*this);
}

void Report::misbehaving(const Client& client) const {
    // Only a login tells a client its slot.
    const int slot = client.serverId.load();
    // The slot is printed only when the client learnt it at login.
    std::string text = slot >= 0 ? format("%s %s (slot %d): ", kindName(client.kind), client.name.c_str(), slot)
                                 : format("%s %s: ", kindName(client.kind), client.name.c_str());
    // A role that should log in but never did gets only that fact and, if it saw one, its ending.
    // The role's own description is not asked for.
    if (client.loggedInNs.load() == 0 && client.role->logsIn()) {
        text += "never logged in";
        if (client.goneNs.load()) text += ": " + client.goneHow;
        std::printf("%s\n", text.c_str());
        return;
    }
    if (client.role->neverBegan()) {
        text += "never began to send" + fate(client);
        std::printf("%s\n", text.c_str());
        return;
    }
    // The role writes its own account, and the connection's fate follows it. Departures from the
    // log are looked up only for roles that log in.
    text += client.role->describe(*this, client);
    text += fate(client);
    if (client.role->logsIn()) text += departureText(client);
    std::printf("%s\n", text.c_str());
}

}  // namespace relay_load
