/*
 * One event-loop thread drives its share of the benchmark's clients. loop follows the run's shared
 * phase, and enter hands each client to its Role when the phase changes. While connecting, clients
 * open strictly in index order across all workers, passed along through run.nextConnect and the
 * workers' eventfds. Each turn runs the due timers and then waits on epoll for socket readiness or
 * a nudge. Incoming bytes go handle → receive → consume → FrameReader → onPacket, where the Role
 * may claim a packet before the default handling. Outgoing frames are queued in connection.out,
 * and flush keeps the epoll interest in step with what is left to write.
 */
#include "bench/relay_load/Worker.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "bench/relay_load/Clock.h"
#include "bench/relay_load/Players.h"
#include "bench/relay_load/Text.h"

namespace relay_load {

namespace {

// How often a client that holds back looks at its socket.
constexpr int64_t kWatchPeriodNs = 200'000'000;

// Wakes the worker whose loop waits on this eventfd.
void signalEventFd(int fd) {
    // Adding to the eventfd counter makes it readable and wakes epoll_pwait2; a failed write is
    // ignored, since a counter that is already nonzero is already readable.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(fd, &one, sizeof one);
}

}  // namespace

Worker::Worker(Run& run, int number, bool dedicated)
    : run(run), dedicated(dedicated), random(static_cast<uint32_t>(run.options.seed * 7919 + number)) {
    epoll = ::epoll_create1(EPOLL_CLOEXEC);
    wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    // A null data.ptr marks the eventfd; every client registration carries its Client pointer, and
    // loop tells the two apart by this.
    event.data.ptr = nullptr;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event);
}

Worker::~Worker() {
    ::close(epoll);
    ::close(wake);
}

void Worker::nudge() { signalEventFd(wake); }

void Worker::loop() {
    // -1 matches no phase, so the first pass always calls enter.
    int seenPhase = -1;
    epoll_event events[256];
    int64_t woke = nowNs();
    for (;;) {
        // The phase is read once per turn, so enter runs once for each value seen; a phase that
        // comes and goes between two turns is never entered.
        const int phase = run.phase.load(std::memory_order_acquire);
        if (phase != seenPhase) {
            seenPhase = phase;
            enter(phase);
            // enter has already given kDone clients their last read, so the thread ends here.
            if (phase == kDone) return;
        }
        if (phase == kConnect) startConnects();
        runTimers(nowNs());

        // Waits at most 100 ms, less when the earliest timer is sooner and not at all when it is
        // overdue: a timer 30 ms away gives a 30 ms wait.
        int64_t waitNs = 100'000'000;
        if (!timers.empty()) waitNs = std::clamp<int64_t>(timers.top().atNs - nowNs(), 0, waitNs);
        // With spin set, a worker that is not dedicated polls without sleeping during play.
        if (phase == kPlay && run.options.spin && !dedicated) waitNs = 0;
        timespec wait{static_cast<time_t>(waitNs / 1'000'000'000), static_cast<long>(waitNs % 1'000'000'000)};
        // busyNs adds the time from waking to the next wait, and only during play.
        if (phase == kPlay) tally.busyNs += nowNs() - woke;
        const int ready = ::epoll_pwait2(epoll, events, 256, &wait, nullptr);
        woke = nowNs();
        for (int i = 0; i < ready; ++i) {
            if (events[i].data.ptr == nullptr) {
                uint64_t count;
                // Reading the eventfd resets its counter so it stops reporting readable.
                [[maybe_unused]] ssize_t ignored = ::read(wake, &count, sizeof count);
                continue;
            }
            handle(*static_cast<Client*>(events[i].data.ptr), events[i].events);
        }
    }
}

void Worker::enter(int phase) {
    const int64_t now = nowNs();
    // The arrivals buckets are sized once, one per kArrivalBucketNs of play plus one: 10 s of play
    // in 1 s buckets gives 11.
    if (phase == kPlay && tally.arrivals.empty()) {
        const int64_t buckets = (run.endNs - run.playStartNs) / kArrivalBucketNs + 1;
        tally.arrivals.assign(static_cast<std::size_t>(buckets), 0);
    }
    for (Client* client : mine) {
        Role& role = *client->role;
        // A client with a scheduled arrival is started by an Arrive timer at that offset from play
        // start rather than handled here.
        if (phase == kPlay && role.arrivalNs() >= 0) {
            arriveAt(run.playStartNs + role.arrivalNs(), *client);
            continue;
        }
        // Clients that are not open are skipped, and so are those whose role logs in but has not
        // yet done so.
        if (client->connection.link != Link::Open) continue;
        if (client->loggedInNs.load() == 0 && role.logsIn()) continue;
        if (phase == kJoin) {
            role.join(*this, *client, now);
        } else if (phase == kPlay) {
            role.play(*this, *client);
        } else if (phase == kDone && !client->connection.reading) {
            client->connection.watch(now);
            client->connection.drain(buffer, sizeof buffer);
        }
    }
}

// ---- timers ----

void Worker::at(int64_t when, Client& client, int what, int attempt) {
    // what and attempt come back unchanged to Role::timer when the timer is due.
    timers.push({when, &client, Due::Role, what, attempt});
}

void Worker::arriveAt(int64_t when, Client& client) { timers.push({when, &client, Due::Arrive}); }

void Worker::reconnectAt(int64_t when, Client& client, bool reset) {
    // Gone until the next attempt, so the loops over this connection's
    // bytes stop here.
    client.connection.link = Link::Gone;
    client.connection.close(reset);
    arriveAt(when, client);
}

// Drops EPOLLIN interest; a Watch timer every 200 ms takes the place of readiness events.
void Worker::holdBack(Client& client, int64_t from) {
    client.connection.reading = false;
    timers.push({from, &client, Due::Watch});
    updateInterest(client);
}

// The first Read turn comes one period after from, and each later one a period after the previous.
void Worker::pace(Client& client, double bytes, int64_t periodNs, int64_t from) {
    client.connection.paceBytes = bytes;
    client.connection.pacePeriodNs = periodNs;
    timers.push({from + periodNs, &client, Due::Read});
}

void Worker::readAtMost(Client& client, double bytesPerSecond, int64_t from) {
    holdBack(client, from);
    // The byte rate is scaled to one period: p seconds of period gives bytesPerSecond × p bytes
    // per turn.
    pace(client, bytesPerSecond * (kLimitedReadPeriodNs / 1e9), kLimitedReadPeriodNs, from);
}

void Worker::readTurn(Client& client, int64_t dueNs) {
    Connection& connection = client.connection;
    // The allowance is capped at max(paceBytes, 1), so unused budget never piles up beyond one
    // turn, while a budget below one byte builds up: 0.4 per turn gives 0.4, 0.8, then 1 and a
    // one-byte read.
    connection.allowance = std::min(connection.allowance + connection.paceBytes, std::max(connection.paceBytes, 1.0));
    if (connection.allowance >= 1) {
        // Only the bytes actually received are subtracted, so an unfilled allowance carries over
        // up to the cap.
        connection.allowance -= static_cast<double>(receive(client, static_cast<std::size_t>(connection.allowance)));
    }
    // The next turn is counted from the time this one was due, not from now, so lateness does not
    // shift the schedule; it ends once the connection is gone.
    if (connection.link != Link::Gone) timers.push({dueNs + connection.pacePeriodNs, &client, Due::Read});
}

void Worker::runTimers(int64_t now) {
    while (!timers.empty() && timers.top().atNs <= now) {
        // Copied before pop, which destroys the top element.
        const Timer timer = timers.top();
        timers.pop();
        Client& client = *timer.client;
        // A connection that has ended waits for nothing but its next
        // attempt.
        if (client.connection.link == Link::Gone && timer.due != Due::Arrive) continue;
        switch (timer.due) {
            case Due::Role: client.role->timer(*this, client, timer.what, timer.atNs, timer.attempt); break;
            case Due::Arrive: client.role->arrive(*this, client, now); break;
            case Due::Read: readTurn(client, timer.atNs); break;
            case Due::Watch:
                client.connection.watch(now);
                // Re-arms itself from its own due time; it is dropped once the connection is gone.
                timers.push({timer.atNs + kWatchPeriodNs, &client, Due::Watch});
                break;
        }
        // now is refreshed so that timers which fell due while these ran are also run in this
        // pass.
        now = nowNs();
    }
}

// ---- connecting ----

void Worker::startConnects() {
    for (Client* client : mine) {
        // Across all workers only one client connects at a time: the idle one whose index equals
        // run.nextConnect and that has no scheduled arrival.
        if (client->connection.link != Link::Idle || client->index != run.nextConnect.load() ||
            client->role->arrivalNs() >= 0) {
            continue;
        }
        // handshaking marks the client that holds the connect turn, so handshakeOver passes the
        // turn on only once.
        client->handshaking = true;
        connect(*client);
    }
}

void Worker::connect(Client& client) {
    client.connection.link = Link::Connecting;
    const std::string failure = client.connection.open(client.source, run.serverAddress, run.port);
    // A failed open marks the client gone, and markGone also passes the connect turn on.
    if (!failure.empty()) return markGone(client, failure);
    updateInterest(client);
}

void Worker::connected(Client& client) {
    Connection& connection = client.connection;
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
        in_addr target{};
        target.s_addr = run.serverAddress;
        return markGone(client, format("connect(%s:%d): %s", inet_ntoa(target), run.port, std::strerror(error)));
    }
    connection.link = Link::Upgrading;
    in_addr host{};
    host.s_addr = run.serverAddress;
    const std::string request = upgradeRequest(format("%s:%d", inet_ntoa(host), run.port));
    connection.out.insert(connection.out.end(), request.begin(), request.end());
    flush(client);
}

void Worker::handshakeOver(Client& client) {
    if (!client.handshaking) return;
    client.handshaking = false;
    const int next = client.index + 1;
    // Passes the turn to the next index and wakes the worker that owns it; after the last client
    // nobody is woken.
    run.nextConnect.store(next);
    if (next < static_cast<int>(run.clients.size())) {
        signalEventFd(run.wakeFds[static_cast<std::size_t>(run.workerOf[static_cast<std::size_t>(next)])]);
    }
}

void Worker::settle(Client& client) {
    // Each client adds to run.settled at most once.
    if (client.settled) return;
    client.settled = true;
    run.settled.fetch_add(1);
}

void Worker::markGone(Client& client, const std::string& how, int64_t at) {
    Connection& connection = client.connection;
    if (connection.link == Link::Gone) return;
    // A role that returns true has taken charge of the end, for instance by reconnecting, and the
    // client is not marked gone here.
    if (client.role->ended(*this, client, how)) return;
    connection.link = Link::Gone;
    client.goneHow = connection.endText(how);
    // at of 0 means now.
    client.goneNs.store(at != 0 ? at : nowNs());
    connection.close(false);
    // Releases the connect turn if this client still held it, so one failed client does not stall
    // those after it.
    handshakeOver(client);
    settle(client);
}

// ---- sending ----

void Worker::queue(Client& client, const std::vector<uint8_t>& payload) {
    appendFrame(client.connection.out, payload, mask());
}

// A close frame whose payload is a two-byte status code and no reason.
void Worker::queueClose(Client& client) { appendFrame(client.connection.out, {0x03, 0xE8}, mask(), kOpcodeClose); }

void Worker::send(Client& client, const std::vector<uint8_t>& payload) {
    queue(client, payload);
    flush(client);
}

void Worker::requestLevel(Client& client, int times) {
    // Each request is its own frame; levelRequestNs keeps only the time of the first request.
    for (int i = 0; i < times; ++i) queue(client, {kRequestLevel});
    if (client.levelRequestNs == 0) client.levelRequestNs = nowNs();
    client.levelRequests += times;
    flush(client);
}

void Worker::flush(Client& client) {
    std::string failure;
    // A failed write marks the client gone; otherwise the interest is updated so EPOLLOUT stays on
    // while bytes remain queued.
    if (!client.connection.write(failure)) return markGone(client, failure);
    updateInterest(client);
}

void Worker::updateInterest(Client& client) {
    Connection& connection = client.connection;
    if (connection.link == Link::Gone) return;
    uint32_t wanted = 0;
    // EPOLLOUT while connecting, to learn the outcome, or while bytes wait to be sent; EPOLLIN
    // while the client reads, except while connecting. A held-back client with nothing queued
    // wants nothing and is removed from epoll.
    if (connection.link == Link::Connecting || !connection.out.empty()) wanted |= EPOLLOUT;
    if (connection.reading && connection.link != Link::Connecting) wanted |= EPOLLIN;
    // epoll_ctl is skipped when the registration already matches.
    if (connection.registered && wanted == connection.interest) return;
    epoll_event event{};
    event.events = wanted;
    event.data.ptr = &client;
    if (wanted == 0) {
        if (connection.registered) ::epoll_ctl(epoll, EPOLL_CTL_DEL, connection.fd, &event);
        connection.registered = false;
    } else {
        ::epoll_ctl(epoll, connection.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, connection.fd, &event);
        connection.registered = true;
    }
    connection.interest = wanted;
}

// ---- receiving ----

void Worker::handle(Client& client, uint32_t events) {
    const Link link = client.connection.link;
    if (link == Link::Gone) return;
    if (link == Link::Connecting) {
        // Any of these events means the connect has finished, successfully or not; connected reads
        // which from SO_ERROR.
        if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) connected(client);
        return;
    }
    // A broken connection that is not read is found by the write.
    if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) client.role->writable(*this, client);
    if (client.connection.link != Link::Gone && (events & (EPOLLIN | EPOLLERR | EPOLLHUP))) receive(client, SIZE_MAX);
}

std::size_t Worker::receive(Client& client, std::size_t limit) {
    Connection& connection = client.connection;
    const bool all = limit == SIZE_MAX;
    std::size_t got = 0;
    // At most 16 reads per call, so one busy client cannot starve the rest; the loop stops early
    // when the limit is spent, when the connection is gone, or, for an unlimited read, when the
    // client is held back.
    for (int reads = 0; reads < 16 && limit > 0 && connection.link != Link::Gone && (connection.reading || !all);
         ++reads) {
        const ssize_t n = ::recv(connection.fd, buffer, std::min(limit, sizeof buffer), 0);
        const int64_t at = nowNs();
        if (n == 0) {
            markGone(client, "closed by the server without a close frame");
            break;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            // EINTR retries, though it still uses up one of the 16 reads.
            if (errno == EINTR) continue;
            markGone(client, format("receive failed: %s", std::strerror(errno)));
            break;
        }
        limit -= static_cast<std::size_t>(n);
        got += static_cast<std::size_t>(n);
        connection.bytesIn += static_cast<uint64_t>(n);
        consume(client, buffer, static_cast<std::size_t>(n), at);
        // A read shorter than the buffer means the socket is empty for now.
        if (static_cast<std::size_t>(n) < sizeof buffer) break;
    }
    return got;
}

void Worker::consume(Client& client, const uint8_t* data, std::size_t size, int64_t at) {
    Connection& connection = client.connection;
    if (connection.link == Link::Upgrading) {
        // The answer may arrive over several reads, so it builds up in upgrade.
        connection.upgrade.append(reinterpret_cast<const char*>(data), size);
        // A server that turns a connection away before its upgrade may
        // answer with a close frame alone, no HTTP status line before it;
        // the bytes so far are read again until the frame is whole.
        if (static_cast<uint8_t>(connection.upgrade[0]) == (0x80 | kOpcodeClose)) {
            FrameReader reader;
            std::string how;
            reader.feed(reinterpret_cast<const uint8_t*>(connection.upgrade.data()), connection.upgrade.size(),
                        [&](uint8_t opcode, uint64_t, const std::vector<uint8_t>& payload) {
                            if (opcode == kOpcodeClose && how.empty()) how = closeText(payload);
                        });
            // While the close frame is still incomplete, how stays empty and the bytes wait for
            // the next read.
            if (!how.empty()) markGone(client, how + ", in place of the upgrade answer", at);
            return;
        }
        const std::size_t end = connection.upgrade.find("\r\n\r\n");
        if (end == std::string::npos) {
            // An answer with no blank line in its first 4096 bytes ends the connection.
            if (connection.upgrade.size() > 4096) markGone(client, "no end to the upgrade answer");
            return;
        }
        const std::string status = connection.upgrade.substr(0, connection.upgrade.find("\r\n"));
        // The status line must contain " 101 "; any other status ends the connection with that
        // line as the reason.
        if (status.find(" 101 ") == std::string::npos) return markGone(client, "upgrade refused: " + status);
        connection.link = Link::Open;
        const std::string rest = connection.upgrade.substr(end + 4);
        connection.upgrade.clear();
        // Bytes after the blank line are already WebSocket frames, so they are consumed at once as
        // an open connection.
        return consume(client, reinterpret_cast<const uint8_t*>(rest.data()), rest.size(), at);
    }
    connection.frames.feed(data, size, [&](uint8_t opcode, uint64_t length, const std::vector<uint8_t>& payload) {
        // Once a close frame in this chunk has marked the client gone, the frames after it in the
        // same chunk are ignored.
        if (connection.link == Link::Gone) return;
        if (opcode == kOpcodeClose) return markGone(client, closeText(payload), at);
        if (opcode == kOpcodePong) ++connection.pongs;
        // Empty binary payloads are skipped, since onPacket reads payload[0].
        if (opcode == kOpcodeBinary && !payload.empty()) onPacket(client, length, payload, at);
    });
}

void Worker::onPacket(Client& client, uint64_t length, const std::vector<uint8_t>& payload, int64_t at) {
    Role& role = *client.role;
    // The role sees every packet first; true means it has handled it and the defaults below are
    // skipped.
    if (role.packet(*this, client, length, payload, at)) return;
    switch (payload[0]) {
        case kServerInfo:
            // Only the first upgrade's time is kept, so a reconnect leaves it as it was.
            if (client.upgradedNs.load() == 0) client.upgradedNs.store(at);
            handshakeOver(client);
            role.upgraded(*this, client);
            break;
        case kLoginAccepted:
            // slot is updated on every connection, but serverId, loggedInNs and the settle count
            // only on the client's first login.
            if (payload.size() >= 2 && !client.connection.loggedIn) {
                client.connection.loggedIn = true;
                client.connection.slot = payload[1];
                if (client.loggedInNs.load() == 0) {
                    client.serverId.store(payload[1]);
                    client.loggedInNs.store(at);
                    settle(client);
                }
                role.loggedIn(*this, client, at);
            }
            break;
        case kLevelData: {
            if (!levelDataFits(length, payload)) {
                ++tally.malformed;
                break;
            }
            ++client.levelsReceived;
            client.lastLevelNs = at;
            noteLevelExtents(payload);
            // first refers to the client's whole life, not to the current connection.
            const bool first = client.levelNs.load() == 0;
            if (first) client.levelNs.store(at);
            role.level(*this, client, payload, at, first);
            break;
        }
        case kSpawnPosition:
            if (client.spawnNs.load() == 0) {
                client.spawnNs.store(at);
                role.spawned(*this, client, at);
            }
            break;
        case kPlayerPosition:
            ++client.relaysIn;
            onRelay(client, payload, at);
            break;
        case kChatMessage:
        case kBlockUpdate:
        case kAddPlayer:
            role.received(*this, client, length, payload, at);
            break;
        default:
            break;
    }
}

void Worker::noteLevelExtents(const std::vector<uint8_t>& payload) {
    // Only the first level recorded by any worker is kept; width is stored last, and it is the
    // value this check tests.
    if (run.levelWidth.load() != 0) return;
    const LevelExtents extents = levelExtentsOf(payload);
    run.levelDepth.store(extents.depth);
    run.levelHeight.store(extents.height);
    run.levelWidth.store(extents.width);
}

void Worker::onRelay(Client& receiver, const std::vector<uint8_t>& payload, int64_t at) {
    // A relayed position is 23 bytes with the relay kind at byte 2; byte 1 is compared below with
    // the sender's server id.
    if (payload.size() != kPositionSize || payload[2] != kPositionRelay) {
        ++tally.malformed;
        return;
    }
    const float x = getFloat(&payload[3]), y = getFloat(&payload[7]), z = getFloat(&payload[11]);
    const float yaw = getFloat(&payload[15]), pitch = getFloat(&payload[19]);
    const int senderIndex = senderOf(x, run.clients.size());
    // A position at the flood height counts as a hostile relay and carries no sequence number.
    if (y == kFloodHeight) {
        if (senderIndex < 0) {
            ++tally.malformed;
            return;
        }
        Relay relay;
        relay.hostile = true;
        relay.sender = senderIndex;
        relay.senderKind = run.clients[static_cast<std::size_t>(senderIndex)]->kind;
        return receiver.role->relay(*this, receiver, relay, at);
    }
    // z carries the sequence number plus 0.5: z 41.5 gives 41, while 41.25 gives 40.75, which is
    // not whole and so counts as malformed; seq must also lie in [0, maxSeq).
    const float seqValue = z - 0.5f;
    if (y != kMarkHeight || senderIndex < 0 || seqValue < 0 || seqValue >= static_cast<float>(run.maxSeq) ||
        seqValue != std::floor(seqValue)) {
        ++tally.malformed;
        return;
    }
    const int seq = static_cast<int>(seqValue);
    // yaw and pitch must also equal what yawOf and pitchOf give for this sender and seq, or the
    // relay counts as malformed.
    if (yaw != yawOf(seq) || pitch != pitchOf(senderIndex, seq)) {
        ++tally.malformed;
        return;
    }
    const Client& sender = *run.clients[static_cast<std::size_t>(senderIndex)];
    // A wrong server id is counted but the relay is still matched.
    if (sender.serverId.load() != payload[1]) ++tally.wrongSender;
    // A send time of 0, or a sender with no send table, means no matching send, so the relay is
    // counted as unmatched.
    const int64_t sentAt = sender.sendNs ? sender.sendNs[seq].load(std::memory_order_acquire) : 0;
    if (sentAt == 0) {
        ++tally.unmatched;
        return;
    }
    // The measured relays are those among measuring players; the limited
    // reader plays with them, but what the server makes of its positions is
    // none of their figures.
    if (sender.kind != Kind::Player) return;
    Relay relay;
    relay.sender = senderIndex;
    relay.senderKind = sender.kind;
    relay.seq = seq;
    relay.sentAt = sentAt;
    receiver.role->relay(*this, receiver, relay, at);
}

// ---- what a role does unless it says otherwise ----

void Role::join(Worker& worker, Client& client, int64_t) { worker.requestLevel(client, 1); }

void Role::upgraded(Worker& worker, Client& client) {
    if (!logsIn()) {
        // Upgraded is as far as it goes before the play.
        worker.settle(client);
    } else if (client.loggedInNs.load() == 0) {
        // Login is sent only if this client has never logged in, so a reconnect after a login
        // sends none.
        worker.send(client, loginPacket(client.name));
    }
}

void Role::level(Worker& worker, Client& client, const std::vector<uint8_t>&, int64_t, bool first) {
    // The first level of the client's life is answered with a spawn request; later ones are not.
    if (first) worker.send(client, {kRequestSpawn});
}

// By default, writability only flushes what is queued.
void Role::writable(Worker& worker, Client& client) { worker.flush(client); }

}  // namespace relay_load
