#include "network/Network.h"

#include "common/Logger.h"
#include "common/Packet.h"
#include "network/WebSocketUtils.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr int kListenBacklog = 10;
constexpr std::size_t kReceiveSize = 4096;
// What a connection about to close reads away at most of what its peer sent
// and nobody read: enough for what an honest peer has in flight, while a
// flood is not waited for.
constexpr int kDrainReceives = 16;

// What a client is told of the rule that ended it, in its close frame, and
// what the log says of it.
struct EndText {
    const char* reason;
    const char* log;
};

// What a level's peer must acknowledge in each span of kLevelTakeMs.
constexpr uint64_t kLevelFloorBytes = Network::kLevelFloorBytesPerSecond * Network::kLevelTakeMs / 1000;

// The figures the log lines name, held to the rules they name.
static_assert(Network::kOwnBytesHardLimit == 1024 * 1024 && Network::kOwnBytesSoftLimit == 256 * 1024 &&
              Network::kOwnBytesSoftMs == 10000 && Network::kLevelTakeMs == 120000 &&
              kLevelFloorBytes == 120 * 1024 && Network::kSendStallMs == 5000 &&
              Network::kDeadPathMs == 60000 && Network::kUpgradeTimeoutMs == 10000 &&
              Network::kMaxQueuedImages == 2,
              "a line of textOf names a figure that has changed");

EndText textOf(EndCause cause) {
    switch (cause) {
    case EndCause::SendFailed: return {"", "a send failed"};
    case EndCause::HardLimit: return {"Too much data waiting", "more than 1024 KiB waited to be sent"};
    case EndCause::SoftLimit: return {"Not keeping up", "more than 256 KiB waited to be sent for 10 s"};
    case EndCause::LevelRequests: return {"Too many level requests", "asked for the level a third time before taking it"};
    case EndCause::LevelNotTaken: return {"Level not taken in time", "acknowledged under 120 KiB of its level in 120 s"};
    case EndCause::Stalled: return {"Not reading", "stopped reading: its window stayed closed for 5 s"};
    case EndCause::DeadPath: return {"Not responding", "acknowledged nothing for 60 s"};
    case EndCause::UpgradeTimedOut: return {"", "no upgrade within 10 s"};
    }
    return {"", "?"};
}

}  // namespace

Network::Network(int port, INetworkHandler* handler, platform::Sockets& sockets)
    : sockets(sockets), port(port), handler(handler) {
    clients.resize(CLIENT_SLOTS);
}

Network::~Network() {
    // Destroyed once the server loop has ended: nobody plays its role, and
    // nobody wakes it any more.
    serverLoop.assertHeld();
    running = false;
    close();
    for (platform::SocketHandle* socket : {&wakeReader, &wakeWriter}) {
        if (*socket != platform::kInvalidSocket) sockets.close(*socket);
        *socket = platform::kInvalidSocket;
    }
    if (socketSystemStarted) sockets.cleanup();
}

bool Network::start() {
    if (!socketSystemStarted) {
        sockets.startup();
        socketSystemStarted = true;
    }
    // A second start would leak the first listening socket; there is never a
    // reason to listen twice.
    if (listenSocket != platform::kInvalidSocket) return running;

    listenSocket = sockets.createTcpSocket();
    if (listenSocket == platform::kInvalidSocket) {
        Logger::log(Logger::ERROR, "Failed to create socket\n");
        return false;
    }
    sockets.prepareListener(listenSocket);
    if (!sockets.bindAnyAddress(listenSocket, port)) {
        Logger::log(Logger::ERROR, "Bind failed. Port might be in use.\n");
        return false;
    }
    if (!sockets.listen(listenSocket, kListenBacklog)) {
        Logger::log(Logger::ERROR, "Listen failed\n");
        return false;
    }
    // A blocking listener would stall the loop whenever a connection that
    // made it ready is gone by the time it is accepted.
    if (!sockets.setNonBlocking(listenSocket)) {
        Logger::logf(Logger::ERROR, "Failed to make the listening socket non-blocking: %s\n",
                     sockets.errorText().c_str());
        return false;
    }
    // Without the pair the transport still works; what another thread hands
    // the loop then waits for the end of the wait under way.
    if (!sockets.createWakePair(wakeReader, wakeWriter)) {
        wakeReader = wakeWriter = platform::kInvalidSocket;
        Logger::log(Logger::ERROR, "Failed to create the wake-up sockets\n");
    }
    running = true;
    Logger::logf(Logger::NET, "WebSocket Server started on port %d\n", port);
    return true;
}

void Network::setLimits(const Limits& newLimits) { limits = newLimits; }

int Network::listeningPort() {
    if (!running || listenSocket == platform::kInvalidSocket) return -1;
    return sockets.localPort(listenSocket);
}

void Network::wait(int timeoutMs) {
    if (!running) {
        close();
        return;
    }
    reportEndedConnections();

    const int64_t startMs = sockets.nowMs();
    pollItems.clear();
    polled.clear();
    bool hasWake = false;
    bool hasListener = false;
    bool resuming = false;
    if (wakeReader != platform::kInvalidSocket) {
        pollItems.push_back({wakeReader});
        hasWake = true;
    }
    if (listenSocket != platform::kInvalidSocket) {
        pollItems.push_back({listenSocket});
        hasListener = true;
    }
    for (auto& record : clients) {
        if (!record || !record->occupied()) continue;
        ClientSession& client = *record;
        // What the server loop queued since the last pass.
        if (!client.writeBlocked && hasOutput(client)) writeQueue(client);
        if (!client.occupied()) continue;
        platform::PollItem item{client.socket};
        item.wantRead = !client.paused || client.buffer.size() - client.bufferStart < kPausedReadLimit;
        item.wantWrite = client.writeBlocked;
        // A paused client whose bytes fill the limit and with nothing to
        // write is left out: polled for nothing, a reset peer would end
        // every wait at once.
        if (!item.wantRead && !item.wantWrite) continue;
        pollItems.push_back(item);
        polled.push_back({&client, client.serial, client.resumePending});
        resuming = resuming || client.resumePending;
    }
    const std::size_t firstRefusal = pollItems.size();
    for (const Refusal& refusal : refusals) pollItems.push_back({refusal.socket});

    int64_t left = resuming ? 0 : timeoutMs - (sockets.nowMs() - startMs);
    // Whole milliseconds are all a readiness wait takes.
    if (writesPaced && left > (kWritePacingUs + 999) / 1000) left = (kWritePacingUs + 999) / 1000;
    writesPaced = false;
    if (left < 0) left = 0;
    const int ready = sockets.waitReady(pollItems, static_cast<int>(left));
    if (ready < 0) {
        pauseAfterFailedWait();
        return;
    }
    waitFailurePauseMs = 0;
    // Stopped while it waited: nothing more is read or reported.
    if (!running) {
        close();
        return;
    }

    std::size_t first = 0;
    if (hasWake && pollItems[first++].readable) drainWake();
    const bool pendingConnection = hasListener && pollItems[first++].readable;
    for (std::size_t i = 0; i < polled.size(); ++i) {
        const platform::PollItem& item = pollItems[first + i];
        if (item.writable && polled[i].client->occupied() && polled[i].client->serial == polled[i].serial) {
            polled[i].client->writeBlocked = false;
        }
        if (item.readable || polled[i].resume) handleClientData(*polled[i].client, polled[i].serial, item.readable);
    }
    // Backwards, so that a refusal that is done leaves the ones still to be
    // looked at where the readiness set has them. Only an accept adds one.
    for (std::size_t i = refusals.size(); i-- > 0;) {
        if (pollItems[firstRefusal + i].readable && handleRefusal(refusals[i])) {
            refusals.erase(refusals.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    // After the clients: a player whose connection broke and who connects
    // again at once has sent its reset before its new request, and finds the
    // slot and the address count that the reset freed.
    if (pendingConnection) handleNewConnections();
    finishPass();
}

void Network::drainWake() {
    // Cleared before the drain: a wake that comes after it writes a new
    // byte, which ends the next wait, so none is lost.
    wakePending = false;
    uint8_t drain[64];
    while (sockets.receive(wakeReader, drain, sizeof drain).status == platform::IoStatus::Done) {
    }
}

void Network::pauseAfterFailedWait() {
    Logger::logf(Logger::ERROR, "select() failed: %s\n", sockets.errorText().c_str());
    waitFailurePauseMs = std::min(std::max(1, waitFailurePauseMs * 2), kWaitFailurePauseMaxMs);
    // Over the wake pair alone, so that stop ends the pause at once; a wake
    // for anything else is drained, and the pause goes on.
    std::vector<platform::PollItem> wakeOnly;
    if (wakeReader != platform::kInvalidSocket) wakeOnly.push_back({wakeReader});
    const int64_t endMs = sockets.nowMs() + waitFailurePauseMs;
    int64_t left = waitFailurePauseMs;
    while (left > 0 && sockets.waitReady(wakeOnly, static_cast<int>(left)) > 0 && running) {
        drainWake();
        left = endMs - sockets.nowMs();
    }
}

void Network::finishPass() {
    const int64_t now = sockets.nowMs();
    loginTimedOut.clear();
    for (auto& record : clients) {
        if (!record || !record->occupied()) continue;
        ClientSession& client = *record;
        if (!client.writeBlocked && hasOutput(client)) writeQueue(client);
        if (!client.occupied()) continue;
        if (client.queue.writable()) probeProgress(client, now);
        const int64_t quietMs = client.queue.writable() ? now - client.lastProgressMs : 0;
        if (client.windowClosed && quietMs >= kSendStallMs) {
            endConnection(client, EndCause::Stalled);
        } else if (quietMs >= kDeadPathMs) {
            endConnection(client, EndCause::DeadPath);
        } else if (client.aboveSoftSinceMs && now - *client.aboveSoftSinceMs >= kOwnBytesSoftMs) {
            endConnection(client, EndCause::SoftLimit);
        } else if (client.levelSpan && now - client.levelSpan->sinceMs >= kLevelTakeMs) {
            // A span that moved at the floor rate begins the next one.
            const uint64_t acknowledged = acknowledgedBytes(client);
            if (acknowledged - client.levelSpan->acknowledged >= kLevelFloorBytes) {
                client.levelSpan = ClientSession::LevelSpan{now, acknowledged};
            } else {
                endConnection(client, EndCause::LevelNotTaken);
            }
        } else if (client.state == SlotState::Pending && now - client.connectTime >= kUpgradeTimeoutMs) {
            endConnection(client, EndCause::UpgradeTimedOut);
        } else if (client.state == SlotState::Open && !client.loggedIn &&
                   now - client.upgradeTime >= kLoginTimeoutMs) {
            // Disconnected after the walk: onDisconnect may end others.
            loginTimedOut.push_back(client.id);
        }
    }
    // Only wait accepts, so none of these slots has passed to a new
    // connection meanwhile.
    for (int clientId : loginTimedOut) refuseClient(clientId, "Login timed out", 1008);
    for (std::size_t i = refusals.size(); i-- > 0;) {
        Refusal& refusal = refusals[i];
        if (now - refusal.sinceMs < kRefusalMs) continue;
        // No request came: the close frame alone, as to a refusal beyond
        // the bound. One answered is simply closed.
        if (!refusal.answered) createCloseFrame(refusal.socket, refusal.reason, refusal.code);
        sockets.close(refusal.socket);
        refusals.erase(refusals.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

void Network::refuseClient(int clientId, const char* reason, uint16_t code) {
    // A handler's callback may have ended it already: nothing to say then.
    const ClientSession* client = occupiedClient(clientId);
    if (!client) return;
    logEnd(clientId, client->ip, reason);
    disconnectClient(clientId, reason, code);
}

bool Network::mayLog(const std::string& address) { return !handler || handler->mayLogAbout(address); }

void Network::logEnd(int clientId, const std::string& address, const char* why) {
    if (!mayLog(address)) return;
    Logger::logf(Logger::NET, "Closed connection ID %d from %s: %s\n", clientId, address.c_str(), why);
}

void Network::reportEndedConnections() {
    // Those owed before the first report; an end that a report causes is
    // reported by the next wait.
    reportsOwed.clear();
    for (auto& client : clients) {
        if (client && client->state == SlotState::ReportOwed) reportsOwed.push_back(client->id);
    }
    for (int clientId : reportsOwed) {
        ClientSession& client = *clients[clientId];
        // Only wait accepts, so the slot is nobody's until the report is made.
        client.state = SlotState::Free;
        logEnd(clientId, client.ip, textOf(client.endCause).log);
        if (handler) handler->onDisconnect(clientId);
    }
}

void Network::handleNewConnections() {
    std::string ip;
    platform::SocketHandle socket = sockets.accept(listenSocket, ip);
    if (socket == platform::kInvalidSocket) return;
    // A blocking socket would stall the loop at its first read or write.
    if (!sockets.setNonBlocking(socket)) {
        closeUnusable(socket, ip, "setting it non-blocking");
        return;
    }
    sockets.setNoDelay(socket);

    if (connectionsFrom(ip) >= limits.maxConnections) {
        refuseAtAccept(socket, ip, "Too many connections from this IP", 1008);
        return;
    }

    int openSessions = 0;
    for (auto& client : clients) {
        if (client && client->state == SlotState::Open) ++openSessions;
    }
    if (openSessions >= limits.maxPlayers) {
        refuseAtAccept(socket, ip, "Server Full", 1013);
        return;
    }

    int slot = -1;
    for (int i = 0; i < CLIENT_SLOTS; ++i) {
        if (!clients[i] || clients[i]->state == SlotState::Free) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        refuseAtAccept(socket, ip, "Server Full", 1013);
        return;
    }
    // Without the limit the kernel would hold megabytes ahead of every
    // position, and the socket would wake the loop while it holds them.
    if (!sockets.setUnsentLimit(socket, kUnsentLimit)) {
        closeUnusable(socket, ip, "limiting its unsent bytes");
        return;
    }
    // Left to itself, the OS may give up on a congested path long before
    // the dead-path rule, with no close frame and no line that says why.
    if (!sockets.setUnacknowledgedLimit(socket, kOsUnacknowledgedMs)) {
        closeUnusable(socket, ip, "limiting how long its bytes may go unacknowledged");
        return;
    }

    if (!clients[slot]) clients[slot] = std::make_unique<ClientSession>();
    // A fresh record, so nothing of the slot's last connection carries
    // over; the record keeps its address, which a pass's polled entries
    // point to.
    ClientSession& client = *clients[slot];
    client = ClientSession{};
    client.id = slot;
    client.socket = socket;
    client.state = SlotState::Pending;
    client.ip = ip;
    client.connectTime = sockets.nowMs();
    client.lastProgressMs = client.connectTime;
    client.serial = ++nextSerial;
    if (mayLog(ip)) {
        Logger::logf(Logger::NET, "New connection ID %d, waiting for handshake...\n", slot);
    }
}

void Network::closeUnusable(platform::SocketHandle socket, const std::string& address, const char* what) {
    // Not the client's doing, so not within its address's log budget.
    Logger::logf(Logger::ERROR, "Closed a new connection from %s: %s failed: %s\n", address.c_str(), what,
                 sockets.errorText().c_str());
    sockets.close(socket);
}

void Network::refuseAtAccept(platform::SocketHandle socket, const std::string& address, const char* reason,
                             uint16_t code) {
    if (!handler || handler->mayLogRefusal(address)) {
        Logger::logf(Logger::NET, "Refused a connection from %s: %s\n", address.c_str(), reason);
    }
    if (refusals.size() >= kMaxRefusals) {
        createCloseFrame(socket, reason, code);
        sockets.close(socket);
        return;
    }
    Refusal refusal;
    refusal.socket = socket;
    refusal.reason = reason;
    refusal.code = code;
    refusal.sinceMs = sockets.nowMs();
    refusals.push_back(std::move(refusal));
}

bool Network::handleRefusal(Refusal& refusal) {
    uint8_t received[kReceiveSize];
    platform::IoResult result = sockets.receive(refusal.socket, received, sizeof received);
    if (result.status == platform::IoStatus::WouldBlock) return false;
    if (result.status == platform::IoStatus::Done && !refusal.answered) {
        refusal.request.insert(refusal.request.end(), received, received + result.bytes);
        std::string response;
        const WebSocketUtils::UpgradeResult upgrade = WebSocketUtils::upgradeStep(refusal.request, response);
        if (upgrade == WebSocketUtils::UpgradeResult::Waiting) return false;
        if (upgrade == WebSocketUtils::UpgradeResult::Answered) {
            // The refusal in words: the client is upgraded and closed at
            // once, and what it sent behind its request is of no interest.
            const std::vector<uint8_t> close = WebSocketUtils::encodeCloseFrame(refusal.code, refusal.reason);
            const platform::SendBuffer buffers[] = {
                {reinterpret_cast<const uint8_t*>(response.data()), response.size()},
                {close.data(), close.size()},
            };
            sockets.sendGather(refusal.socket, buffers, 2);
            refusal.answered = true;
            refusal.request = {};
            return false;
        }
    }
    // The client has answered the close, or closed, or sent what no request
    // is. What it sent is read away first, so that the close sends a FIN
    // rather than a reset.
    for (int i = 0; i < kDrainReceives && result.status == platform::IoStatus::Done; ++i) {
        result = sockets.receive(refusal.socket, received, sizeof received);
    }
    sockets.close(refusal.socket);
    return true;
}

int Network::connectionsFrom(const std::string& address) {
    int count = 0;
    for (const auto& client : clients) {
        if (client && client->occupied() && client->ip == address) ++count;
    }
    return count;
}

void Network::handleClientData(ClientSession& client, uint64_t serial, bool receive) {
    // An earlier client's callback may have ended this connection.
    if (!client.occupied() || client.serial != serial) return;
    const int clientId = client.id;

    if (receive) {
        uint8_t received[kReceiveSize];
        const platform::IoResult result = sockets.receive(client.socket, received, sizeof received);
        if (result.status == platform::IoStatus::Closed || result.status == platform::IoStatus::Failed) {
            disconnectClient(clientId,
                             result.status == platform::IoStatus::Closed ? "Connection Closed" : "Socket Error", 1000);
            return;
        }
        if (result.status == platform::IoStatus::Done) {
            // What was decoded leaves the buffer here, once per receive.
            client.buffer.erase(client.buffer.begin(),
                                client.buffer.begin() + static_cast<std::ptrdiff_t>(client.bufferStart));
            client.bufferStart = 0;
            client.buffer.insert(client.buffer.end(), received, received + result.bytes);
        } else if (!client.resumePending) {
            return;
        }
    }

    if (client.state == SlotState::Pending) {
        std::string response;
        const WebSocketUtils::UpgradeResult upgrade = WebSocketUtils::upgradeStep(client.buffer, response);
        if (upgrade == WebSocketUtils::UpgradeResult::Waiting) return;
        if (upgrade == WebSocketUtils::UpgradeResult::TooLarge) {
            // Still pending, so this only closes the socket.
            refuseClient(clientId, "Request too large", 1009);
            return;
        }
        // Queued like any frame, so the frames of onConnect follow it in the
        // same write.
        client.state = SlotState::Open;
        client.upgradeTime = sockets.nowMs();
        const bool wasWritable = client.queue.writable();
        client.queue.appendRaw(reinterpret_cast<const uint8_t*>(response.data()), response.size());
        queueChanged(client, wasWritable);
        if (mayLog(client.ip)) Logger::logf(Logger::NET, "Handshake done for ID %d\n", clientId);
        if (handler) handler->onConnect(clientId);
        // Frames that came with the request are decoded now: a client may
        // send its LOGIN in the same write and wait for the answer.
        if (!client.occupied() || client.serial != serial) return;
    }

    client.resumePending = false;
    for (;;) {
        if (client.paused) return;
        MessageAssembler::Event event = client.assembler.next(client.buffer, client.bufferStart);
        switch (event.kind) {
        case MessageAssembler::Kind::NeedMore:
            return;
        case MessageAssembler::Kind::TooBig:
            refuseClient(clientId, "Message too big", 1009);
            return;
        case MessageAssembler::Kind::ProtocolError:
            refuseClient(clientId, "Protocol error", 1002);
            return;
        case MessageAssembler::Kind::Close:
            disconnectClient(clientId, "Client closed connection", 1000);
            return;
        case MessageAssembler::Kind::Ping: {
            // Through the queue, in order with every other frame; a client
            // that pings and never reads meets the queue's bound.
            const std::vector<uint8_t> pong = WebSocketUtils::encodePongFrame(event.payload);
            queueCopy(client, pong.data(), pong.size());
            if (!client.occupied()) return;
            continue;
        }
        case MessageAssembler::Kind::Message:
            break;
        }

        Packet packet;
        packet.id = event.payload[0];
        packet.data = std::move(event.payload);
        packet.readPos = 1;
        if (handler) handler->onPacket(clientId, packet);
        // The handler may have ended this client.
        if (!client.occupied() || client.serial != serial) return;
    }
}

Network::SharedFrame Network::encodeFrame(const Packet& packet) {
    return std::make_shared<const std::vector<uint8_t>>(WebSocketUtils::encodeBinaryFrame(packet.data));
}

std::size_t Network::frameSize(const Packet& packet) {
    uint8_t header[WebSocketUtils::kMaxBinaryFrameHeader];
    return WebSocketUtils::binaryFrameHeader(packet.data.size(), header) + packet.data.size();
}

void Network::appendFrame(const Packet& packet, std::vector<uint8_t>& out) {
    uint8_t header[WebSocketUtils::kMaxBinaryFrameHeader];
    const std::size_t headerSize = WebSocketUtils::binaryFrameHeader(packet.data.size(), header);
    out.insert(out.end(), header, header + headerSize);
    out.insert(out.end(), packet.data.begin(), packet.data.end());
}

void Network::sendPacket(int clientId, const Packet& packet, int subject) {
    queuePacket(&clientId, 1, packet, subject, false);
}

void Network::broadcastPacket(const std::vector<int>& clientIds, const Packet& packet, int subject) {
    queuePacket(clientIds.data(), clientIds.size(), packet, subject, false);
}

void Network::broadcastState(const std::vector<int>& clientIds, int subject, const Packet& packet) {
    queuePacket(clientIds.data(), clientIds.size(), packet, subject, true);
}

void Network::queuePacket(const int* clientIds, std::size_t count, const Packet& packet, int subject, bool state) {
    uint8_t header[WebSocketUtils::kMaxBinaryFrameHeader];
    const std::size_t headerSize = WebSocketUtils::binaryFrameHeader(packet.data.size(), header);
    // A small frame needs no encoding of its own: its two parts are copied
    // straight into each queue.
    const SharedFrame shared = headerSize + packet.data.size() >= kShareThreshold ? encodeFrame(packet) : nullptr;

    for (std::size_t i = 0; i < count; ++i) {
        ClientSession* client = openClient(clientIds[i]);
        if (!client) continue;
        const bool wasWritable = client->queue.writable();
        if (subject != kNoSubject && !state) client->queue.releaseState(subject);
        if (shared) {
            client->queue.appendShared(shared);
        } else if (state) {
            client->queue.appendState(subject, behind(*client), header, headerSize, packet.data.data(),
                                      packet.data.size());
        } else {
            client->queue.append(header, headerSize, packet.data.data(), packet.data.size());
        }
        queueChanged(*client, wasWritable);
    }
}

void Network::sendLevel(int clientId, const SharedFrame& image, const std::vector<Slice>& backlog) {
    if (!image || image->empty()) return;
    ClientSession* client = openClient(clientId);
    if (!client) return;
    const bool wasWritable = client->queue.writable();
    // A small image (a tiny level's) costs less than a reference, and no
    // more memory than any small frame: it is copied and counted as such.
    if (image->size() >= kShareThreshold) {
        client->queue.appendImage(image);
    } else {
        client->queue.append(image->data(), image->size());
    }
    client->queue.appendBacklog(backlog);
    queueChanged(*client, wasWritable);
}

ClientSession* Network::occupiedClient(int clientId) {
    if (clientId < 0 || clientId >= CLIENT_SLOTS || !clients[clientId]) return nullptr;
    return clients[clientId]->occupied() ? clients[clientId].get() : nullptr;
}

ClientSession* Network::openClient(int clientId) {
    ClientSession* client = occupiedClient(clientId);
    return client && client->state == SlotState::Open ? client : nullptr;
}

void Network::queueCopy(ClientSession& client, const uint8_t* frame, std::size_t size) {
    const bool wasWritable = client.queue.writable();
    client.queue.append(frame, size);
    queueChanged(client, wasWritable);
}

void Network::queueChanged(ClientSession& client, bool wasWritable) {
    if (client.queue.ownBytes() > kOwnBytesHardLimit) {
        endConnection(client, EndCause::HardLimit);
        return;
    }
    if (client.queue.images() > kMaxQueuedImages) {
        endConnection(client, EndCause::LevelRequests);
        return;
    }
    const int64_t now = sockets.nowMs();
    // The stall count runs only while there is something the socket could
    // take.
    if (!wasWritable && client.queue.writable()) client.lastProgressMs = now;
    if (client.queue.levelAhead() && !client.levelSpan) {
        client.levelSpan = ClientSession::LevelSpan{now, acknowledgedBytes(client)};
    }
    noteSoftLimit(client, now);
}

void Network::noteSoftLimit(ClientSession& client, int64_t nowMs) {
    if (client.queue.ownBytes() <= kOwnBytesSoftLimit || client.queue.levelAhead()) {
        client.aboveSoftSinceMs.reset();
    } else if (!client.aboveSoftSinceMs) {
        client.aboveSoftSinceMs = nowMs;
    }
}

bool Network::behind(const ClientSession& client) {
    return client.queue.levelAhead() || client.queue.waitingBytes() >= kBehindBytes;
}

bool Network::hasOutput(const ClientSession& client) {
    return client.queue.writable() || client.queue.holdsStates();
}

void Network::writeQueue(ClientSession& client) {
    const int64_t nowUs = sockets.nowUs();
    if (nowUs - client.drainedUs < kWritePacingUs) {
        writesPaced = true;
        return;
    }
    // Caught up: the positions held meanwhile, the latest of each player,
    // go with this write.
    if (client.queue.holdsStates() && !behind(client)) {
        const bool wasWritable = client.queue.writable();
        client.queue.releaseStates();
        queueChanged(client, wasWritable);
        if (!client.occupied()) return;
    }
    // A slow link gets no more than fills the kernel's unsent bytes to the
    // limit: a write may otherwise grow the segment under construction far
    // past it, and every byte there is one a newer position waits behind.
    std::size_t room = SIZE_MAX;
    if (client.slowLink) {
        const int64_t unsent = sockets.unsentBytes(client.socket);
        if (unsent >= kUnsentLimit) {
            client.writeBlocked = true;
            return;
        }
        if (unsent >= 0) room = static_cast<std::size_t>(kUnsentLimit - unsent);
        if (unsent == 0) client.slowLink = false;
    }
    while (client.queue.writable() && room > 0) {
        platform::SendBuffer buffers[platform::Sockets::kMaxSendBuffers];
        std::size_t count = client.queue.gather(buffers, platform::Sockets::kMaxSendBuffers);
        std::size_t offered = 0;
        for (std::size_t i = 0; i < count; ++i) {
            buffers[i].size = std::min(buffers[i].size, room - offered);
            offered += buffers[i].size;
            if (offered == room) count = i + 1;
        }
        const platform::IoResult result = sockets.sendGather(client.socket, buffers, count);
        if (result.status == platform::IoStatus::WouldBlock) {
            client.writeBlocked = true;
            client.slowLink = true;
            return;
        }
        if (result.status != platform::IoStatus::Done) {
            endConnection(client, EndCause::SendFailed);
            return;
        }
        client.queue.consume(result.bytes);
        client.bytesTaken += result.bytes;
        client.acknowledgedAtProbe = -1;
        client.lastProgressMs = nowUs / 1000;
        if (!client.queue.levelAhead()) client.levelSpan.reset();
        noteSoftLimit(client, client.lastProgressMs);
        // A socket that took less is full; asking again would only hear so.
        if (result.bytes < offered) {
            client.writeBlocked = true;
            client.slowLink = true;
            return;
        }
        if (room != SIZE_MAX) room -= result.bytes;
    }
    if (client.queue.writable()) {
        // The kernel holds all a slow link may have; the rest waits for room.
        client.writeBlocked = true;
        return;
    }
    client.drainedUs = nowUs;
}

void Network::probeProgress(ClientSession& client, int64_t nowMs) {
    if (nowMs - client.lastProgressMs < kProgressProbeMs || nowMs - client.lastProbeMs < kProgressProbeMs) return;
    client.lastProbeMs = nowMs;
    const int64_t unacknowledged = sockets.unacknowledgedBytes(client.socket);
    // The peer's own word for it where the OS tells it, else nothing in
    // flight: everything sent acknowledged, and nothing more going out.
    const int64_t window = sockets.peerWindow(client.socket);
    if (window >= 0) {
        client.windowClosed = window == 0;
    } else {
        const int64_t unsent = sockets.unsentBytes(client.socket);
        client.windowClosed = unacknowledged >= 0 && unsent >= 0 && unacknowledged == unsent;
    }
    if (unacknowledged < 0 || static_cast<uint64_t>(unacknowledged) > client.bytesTaken) return;
    const auto acknowledged = static_cast<int64_t>(client.bytesTaken - static_cast<uint64_t>(unacknowledged));
    if (client.acknowledgedAtProbe >= 0 && acknowledged > client.acknowledgedAtProbe) client.lastProgressMs = nowMs;
    client.acknowledgedAtProbe = acknowledged;
}

uint64_t Network::acknowledgedBytes(const ClientSession& client) {
    const int64_t unacknowledged = sockets.unacknowledgedBytes(client.socket);
    if (unacknowledged < 0 || static_cast<uint64_t>(unacknowledged) > client.bytesTaken) return client.bytesTaken;
    return client.bytesTaken - static_cast<uint64_t>(unacknowledged);
}

void Network::endConnection(ClientSession& client, EndCause cause) {
    // The end is reported from the next wait, never from here, since a
    // sender may be walking the player table.
    const bool open = client.state == SlotState::Open;
    if (open && cause != EndCause::SendFailed) {
        // The client is told why, but only after the frame it is reading.
        client.queue.dropAfterCurrentFrame();
        closeConnection(client, WebSocketUtils::encodeCloseFrame(kBoundCloseCode, textOf(cause).reason));
    } else {
        closeConnection(client, {});
    }
    client.endCause = cause;
    if (open) {
        client.state = SlotState::ReportOwed;
    } else {
        client.state = SlotState::Free;
        logEnd(client.id, client.ip, textOf(cause).log);
    }
}

void Network::disconnectClient(int clientId, const std::string& reason, uint16_t code) {
    ClientSession* client = occupiedClient(clientId);
    if (!client) return;
    const bool open = client->state == SlotState::Open;
    // What the socket takes at once of the queue, then the close frame; the
    // rest of a longer queue is dropped.
    closeConnection(*client, open ? WebSocketUtils::encodeCloseFrame(code, reason) : std::vector<uint8_t>{});
    // Only wait accepts, so the slot is nobody's until the report is made.
    client->state = SlotState::Free;
    if (open && handler) handler->onDisconnect(clientId);
}

void Network::closeConnection(ClientSession& client, const std::vector<uint8_t>& closeFrame) {
    if (!closeFrame.empty()) sendLast(client.socket, client.queue, closeFrame);
    sockets.close(client.socket);
    client.socket = platform::kInvalidSocket;
    releaseSlot(client);
}

void Network::sendLast(platform::SocketHandle socket, const OutgoingQueue& queue,
                       const std::vector<uint8_t>& closeFrame) {
    sockets.setUnsentLimit(socket, platform::Sockets::kNoUnsentLimit);
    platform::SendBuffer buffers[platform::Sockets::kMaxSendBuffers];
    // Whole pieces end on a frame's end, so the close frame may follow any
    // number of them; it takes the last buffer, so that a queue longer than
    // one write takes still ends with it.
    std::size_t count = queue.gather(buffers, platform::Sockets::kMaxSendBuffers - 1);
    buffers[count++] = {closeFrame.data(), closeFrame.size()};
    sockets.sendGather(socket, buffers, count);
    uint8_t unread[kReceiveSize];
    for (int i = 0; i < kDrainReceives; ++i) {
        if (sockets.receive(socket, unread, sizeof unread).status != platform::IoStatus::Done) break;
    }
}

void Network::releaseSlot(ClientSession& client) {
    client.buffer.clear();
    client.bufferStart = 0;
    client.assembler.clear();
    client.queue.clear();
    client.levelSpan.reset();
    client.aboveSoftSinceMs.reset();
}

void Network::pauseReading(int clientId) {
    ClientSession* client = occupiedClient(clientId);
    if (!client) return;
    client->paused = true;
    client->resumePending = false;
}

void Network::resumeReading(int clientId) {
    ClientSession* client = occupiedClient(clientId);
    if (!client || !client->paused) return;
    client->paused = false;
    client->resumePending = true;
}

void Network::markLoggedIn(int clientId) {
    if (ClientSession* client = occupiedClient(clientId)) client->loggedIn = true;
}

std::string Network::getClientIp(int clientId) {
    const ClientSession* client = occupiedClient(clientId);
    return client ? client->ip : "";
}

void Network::createCloseFrame(platform::SocketHandle socket, const std::string& reason, uint16_t code) {
    const std::vector<uint8_t> frame = WebSocketUtils::encodeCloseFrame(code, reason);
    sockets.send(socket, frame.data(), frame.size());
}

void Network::wake() {
    if (wakeWriter == platform::kInvalidSocket || wakePending.exchange(true)) return;
    const uint8_t byte = 1;
    sockets.send(wakeWriter, &byte, 1);
}

void Network::stop() {
    running = false;
    // A wait under way returns instead of sleeping out its time.
    wake();
}

void Network::close() {
    if (listenSocket != platform::kInvalidSocket) sockets.close(listenSocket);
    listenSocket = platform::kInvalidSocket;
    for (const Refusal& refusal : refusals) sockets.close(refusal.socket);
    refusals.clear();
    for (auto& client : clients) {
        if (!client) continue;
        if (client->occupied()) {
            sockets.close(client->socket);
            client->socket = platform::kInvalidSocket;
            client->buffer.clear();
            client->bufferStart = 0;
            client->queue.clear();
        }
        // A connection ended by a rule that was never reported stays
        // unreported: a stopped transport makes no callbacks.
        client->state = SlotState::Free;
    }
}
