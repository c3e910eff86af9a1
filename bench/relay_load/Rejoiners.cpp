#include "bench/relay_load/Rejoiners.h"

#include <algorithm>
#include <cstdio>

#include "bench/relay_load/Clock.h"
#include "bench/relay_load/Report.h"
#include "bench/relay_load/Worker.h"

namespace relay_load {

namespace {

enum : int { kDropDue };

// "median M s, max X s" of waits in nanoseconds.
std::string waitsText(std::vector<int64_t> waits) {
    std::sort(waits.begin(), waits.end());
    return format("median %.2f s, max %.2f s", waits[(waits.size() - 1) / 2] / 1e9, waits.back() / 1e9);
}

// The refusals and the ends after a login of every client, added up.
struct Endings {
    Tally refusals;
    Tally afterLogin;
    int refused = 0;

    void add(const Rejoiner& rejoiner) {
        for (const auto& [how, times] : rejoiner.refusals) {
            addTo(refusals, how, times);
            refused += times;
        }
        for (const auto& [how, times] : rejoiner.endedAfterLogin) addTo(afterLogin, how, times);
    }

    std::string text() const {
        std::string text = format("%d attempts refused before LOGIN_ACCEPTED", refused);
        if (refused > 0) text += " (" + tallyText(refusals) + ")";
        if (!afterLogin.empty()) text += "; ended by the server after a login: " + tallyText(afterLogin);
        return text;
    }
};

}  // namespace

// ---- the rejoiner ----

void Rejoiner::play(Worker&, Client&) { playing = true; }

void Rejoiner::drop(Worker& worker, Client& client, int64_t now) {
    if (!client.connection.loggedIn) return;
    losses.push_back({now, 0, 0, true});
    worker.reconnectAt(now, client, true);
}

// Another attempt, as long as the play lasts.
void Rejoiner::arrive(Worker& worker, Client& client, int64_t now) {
    if (now >= worker.run.endNs) return;
    ++losses.back().attempts;
    attemptLevel = false;
    client.connection.renew();
    worker.connect(client);
}

void Rejoiner::upgraded(Worker& worker, Client& client) { worker.send(client, loginPacket(client.name)); }

void Rejoiner::loggedIn(Worker& worker, Client& client, int64_t at) {
    if (!playing || losses.empty() || losses.back().backNs != 0) return;
    losses.back().backNs = at;
    worker.requestLevel(client, 1);
    back(worker, client, at);
}

void Rejoiner::level(Worker& worker, Client& client, const std::vector<uint8_t>&, int64_t, bool) {
    if (attemptLevel) return;
    attemptLevel = true;
    if (!losses.empty()) ++levelsAgain;
    worker.send(client, {kRequestSpawn});
}

bool Rejoiner::ended(Worker& worker, Client& client, const std::string& how) {
    if (!playing) return false;
    Connection& connection = client.connection;
    const std::string text = connection.endText(how);
    const int64_t now = nowNs();
    if (connection.loggedIn) {
        addTo(endedAfterLogin, text);
        losses.push_back({now, 0, 0, false});
    } else {
        addTo(refusals, text);
    }
    worker.reconnectAt(now + retryNs, client, false);
    return true;
}

// ---- the lab ----

void LabPlayer::play(Worker& worker, Client& client) {
    Rejoiner::play(worker, client);
    worker.at(worker.run.playStartNs + resetNs, client, kDropDue);
}

void LabPlayer::timer(Worker& worker, Client& client, int what, int64_t, int) {
    if (what == kDropDue) drop(worker, client, nowNs());
}

void reportLab(const Report& report) {
    const Run& run = report.run;
    const std::vector<const Client*> players = report.ofKind(Kind::LabPlayer);
    const int64_t resetAt = run.playStartNs + players.front()->as<LabPlayer>()->resetNs;
    int joined = 0, reset = 0, firstTry = 0;
    std::vector<int64_t> waits;
    Endings endings;
    for (const Client* client : players) {
        const LabPlayer& player = *client->as<LabPlayer>();
        joined += client->spawnNs.load() != 0;
        endings.add(player);
        if (player.losses.empty() || !player.losses.front().bySelf) continue;
        const Rejoiner::Loss& loss = player.losses.front();
        ++reset;
        if (loss.backNs == 0) continue;
        waits.push_back(loss.backNs - loss.fromNs);
        firstTry += loss.attempts == 1;
    }
    std::string text = format("lab: %zu players from %s, %d of them joined before the play; %d reset their "
                              "connections together at %s (%.1f s into the play) and reconnected at once, trying "
                              "again %.1f s after a refusal",
                              players.size(), Report::addressText(players.front()->source).c_str(), joined, reset,
                              report.at(resetAt).c_str(), (resetAt - run.playStartNs) / 1e9, run.options.retry);
    std::printf("%s\n", text.c_str());
    text = format("  logged in again (LOGIN_ACCEPTED): %d of %d at the first try, %zu of %d by the end of the play",
                  firstTry, reset, waits.size(), reset);
    if (!waits.empty()) {
        text += "; from the reset until logged in again: " + waitsText(waits);
        const int64_t last = *std::max_element(waits.begin(), waits.end());
        text += static_cast<int>(waits.size()) == reset
                    ? format("; all %d by %.2f s after the reset", reset, last / 1e9)
                    : format("; still not back at the end of the play, %.1f s after the reset: %d",
                             (run.endNs - resetAt) / 1e9, reset - static_cast<int>(waits.size()));
    }
    int levels = 0;
    for (const Client* client : players) levels += client->as<LabPlayer>()->levelsAgain;
    text += format("; %d had their level again", levels);
    std::printf("%s\n", text.c_str());
    std::printf("  %s; their client thread was busy %s of the play\n", endings.text().c_str(),
                report.busyText(*players.front()).c_str());
}

// ---- the phones ----

void Phone::play(Worker& worker, Client& client) {
    Rejoiner::play(worker, client);
    stayFrom(worker, client, worker.run.playStartNs);
}

void Phone::back(Worker& worker, Client& client, int64_t at) {
    ++connections;
    stayFrom(worker, client, at);
}

void Phone::stayFrom(Worker& worker, Client& client, int64_t from) {
    worker.at(from + stay(random), client, kDropDue, connections);
}

// Only the drop of the connection it was set for; no new drop once the
// sending has ended.
void Phone::timer(Worker& worker, Client& client, int what, int64_t, int attempt) {
    const int64_t now = nowNs();
    if (what == kDropDue && attempt == connections && now < worker.run.sendEndNs) drop(worker, client, now);
}

void reportCarrier(const Report& report) {
    const Run& run = report.run;
    const std::vector<const Client*> phones = report.ofKind(Kind::Phone);
    const std::vector<const Client*> steady = report.ofKind(Kind::CarrierPlayer);
    const Client& any = phones.empty() ? *steady.front() : *phones.front();
    std::string text = format("carrier: %zu phones and %zu players from %s", phones.size(), steady.size(),
                              Report::addressText(any.source).c_str());
    if (!phones.empty()) {
        int drops = 0, logins = 0, attempts = 0, waiting = 0;
        int64_t longest = 0, longestOpen = 0;
        const Client* longestBy = nullptr;
        Endings endings;
        for (const Client* client : phones) {
            const Phone& phone = *client->as<Phone>();
            endings.add(phone);
            for (const Rejoiner::Loss& loss : phone.losses) {
                drops += loss.bySelf;
                attempts += loss.attempts;
                if (loss.backNs == 0) {
                    ++waiting;
                    longestOpen = std::max(longestOpen, run.endNs - loss.fromNs);
                    continue;
                }
                ++logins;
                if (loss.bySelf && loss.backNs - loss.fromNs > longest) {
                    longest = loss.backNs - loss.fromNs;
                    longestBy = client;
                }
            }
        }
        text += format("; each phone stayed %.0f to %.0f s from each login, then reset and reconnected, trying "
                       "again %.1f s after a refusal: %d drops, %d attempts, %d logins again; %s",
                       run.options.phoneStayMin, run.options.phoneStayMax, run.options.retry, drops, attempts, logins,
                       endings.text().c_str());
        if (longestBy != nullptr) {
            text += format("; the longest wait from a drop until logged in again %.2f s (%s)", longest / 1e9,
                           longestBy->name.c_str());
        }
        if (waiting > 0) {
            text += format("; %d still waiting at the end, the longest for %.1f s", waiting, longestOpen / 1e9);
        }
    }
    if (!steady.empty()) {
        Tally gone;
        const int stayed = report.stayedCount(steady, gone);
        text += format("; the players: %d of %zu stayed to the end", stayed, steady.size());
        if (!gone.empty()) text += " (the others: " + tallyText(gone) + ")";
    }
    // The phones and the players have a thread each.
    const std::string busy = phones.empty() || steady.empty()
                                 ? report.busyText(any)
                                 : format("%s (phones) and %s (players)", report.busyText(*phones.front()).c_str(),
                                          report.busyText(*steady.front()).c_str());
    std::printf("%s; their client threads were busy %s of the play\n", text.c_str(), busy.c_str());
}

}  // namespace relay_load
