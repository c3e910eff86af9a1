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

EndText textOf(EndCause cause) {
    switch (cause) {
    case EndCause::SendFailed: return {"", "a send failed"};
    case EndCause::HardLimit: return {"Too much data waiting", "more than 1024 KiB waited to be sent"};
    case EndCause::SoftLimit: return {"Not keeping up", "more than 256 KiB waited to be sent for 10 s"};
    case EndCause::LevelRequests: return {"Too many level requests", "asked for the level a third time before taking it"};
    case EndCause::LevelNotTaken: return {"Level not taken in time", "did not take its level within 120 s"};
    case EndCause::Stalled: return {"Not reading", "acknowledged nothing for 5 s"};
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
    running = false;
    MutexLock lock(mutex);
    closeAllLocked();
}

bool Network::start() {
    MutexLock lock(mutex);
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
    sockets.setNonBlocking(listenSocket);
    // Without the pair the transport still works; a send from another thread
    // then leaves with the server loop's next pass instead of at once.
    if (!sockets.createWakePair(wakeReader, wakeWriter)) {
        wakeReader = wakeWriter = platform::kInvalidSocket;
        Logger::log(Logger::ERROR, "Failed to create the wake-up sockets\n");
    }
    running = true;
    Logger::logf(Logger::NET, "WebSocket Server started on port %d\n", port);
    return true;
}

void Network::setLimits(const Limits& newLimits) {
    MutexLock lock(mutex);
    limits = newLimits;
}

int Network::listeningPort() {
    MutexLock lock(mutex);
    if (!running || listenSocket == platform::kInvalidSocket) return -1;
    return sockets.localPort(listenSocket);
}

void Network::wait(int timeoutMs) {
    if (!running) return;
    reportEndedConnections();

    const int64_t startMs = sockets.nowMs();
    pollItems.clear();
    polled.clear();
    bool hasWake = false;
    bool hasListener = false;
    bool resuming = false;
    {
        MutexLock lock(mutex);
        loopThread = std::this_thread::get_id();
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
            if (!client.writeBlocked && hasOutput(client)) writeQueueLocked(client);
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
    }

    int64_t left = resuming ? 0 : timeoutMs - (sockets.nowMs() - startMs);
    // Whole milliseconds are all a readiness wait takes.
    if (writesPaced && left > (kWritePacingUs + 999) / 1000) left = (kWritePacingUs + 999) / 1000;
    writesPaced = false;
    if (left < 0) left = 0;
    const int ready = sockets.waitReady(pollItems, static_cast<int>(left));
    if (ready < 0) {
        Logger::log(Logger::ERROR, "select() failed\n");
        return;
    }

    std::size_t first = 0;
    if (hasWake && pollItems[first++].readable) {
        MutexLock lock(mutex);
        // Wakers hold the mutex too, so no byte can come between the drain
        // and the flag; a wake after this pass has begun writes a new one.
        wakePending = false;
        uint8_t drain[64];
        while (wakeReader != platform::kInvalidSocket &&
               sockets.receive(wakeReader, drain, sizeof drain).status == platform::IoStatus::Done) {
        }
    }
    if (hasListener && pollItems[first++].readable) handleNewConnections();
    for (std::size_t i = 0; i < polled.size(); ++i) {
        const platform::PollItem& item = pollItems[first + i];
        if (item.writable) {
            MutexLock lock(mutex);
            if (polled[i].client->occupied() && polled[i].client->serial == polled[i].serial) {
                polled[i].client->writeBlocked = false;
            }
        }
        if (item.readable || polled[i].resume) handleClientData(*polled[i].client, polled[i].serial, item.readable);
    }
    finishPass();
}

void Network::finishPass() {
    std::vector<int> loginTimedOut;
    std::vector<PendingEnd> ended;
    {
        MutexLock lock(mutex);
        const int64_t now = sockets.nowMs();
        for (auto& record : clients) {
            if (!record || !record->occupied()) continue;
            ClientSession& client = *record;
            if (!client.writeBlocked && hasOutput(client)) writeQueueLocked(client);
            if (!client.occupied()) continue;
            if (client.queue.writable()) probeProgressLocked(client, now);
            if (client.queue.writable() && now - client.lastProgressMs >= kSendStallMs) {
                endConnectionLocked(client, EndCause::Stalled);
            } else if (client.aboveSoftSinceMs && now - *client.aboveSoftSinceMs >= kOwnBytesSoftMs) {
                endConnectionLocked(client, EndCause::SoftLimit);
            } else if (client.levelSinceMs && now - *client.levelSinceMs >= kLevelTakeMs) {
                endConnectionLocked(client, EndCause::LevelNotTaken);
            } else if (client.state == SlotState::Pending && now - client.connectTime >= kUpgradeTimeoutMs) {
                endConnectionLocked(client, EndCause::UpgradeTimedOut);
            } else if (client.state == SlotState::Open && !client.loggedIn &&
                       now - client.upgradeTime >= kLoginTimeoutMs) {
                loginTimedOut.push_back(client.id);
            }
        }
        ended.swap(pendingEnds);
    }
    for (const PendingEnd& end : ended) logEnd(end.clientId, end.address, textOf(end.cause).log);
    // Only the server loop accepts, so none of these slots can have passed to
    // a new connection meanwhile.
    for (int clientId : loginTimedOut) {
        logEnd(clientId, getClientIp(clientId), "Login timed out");
        disconnectClient(clientId, "Login timed out", 1008);
    }
}

void Network::refuseClient(int clientId, const std::string& address, const char* reason, uint16_t code) {
    logEnd(clientId, address, reason);
    disconnectClient(clientId, reason, code);
}

void Network::logEnd(int clientId, const std::string& address, const char* why) {
    if (handler && !handler->mayLogAbout(address)) return;
    Logger::logf(Logger::NET, "Closed connection ID %d from %s: %s\n", clientId, address.c_str(), why);
}

void Network::reportEndedConnections() {
    struct Owed {
        int clientId;
        std::string address;
        EndCause cause;
    };
    std::vector<Owed> owed;
    {
        MutexLock lock(mutex);
        for (auto& client : clients) {
            if (client && client->state == SlotState::ReportOwed) {
                owed.push_back({client->id, client->ip, client->endCause});
            }
        }
    }
    for (const Owed& end : owed) {
        // The slot is held back until the report has been made, whatever the
        // handler does, so the report can never reach the slot's next occupant.
        struct Release {
            Network* network;
            int clientId;
            ~Release() {
                MutexLock lock(network->mutex);
                network->clients[clientId]->state = SlotState::Free;
            }
        } release{this, end.clientId};
        logEnd(end.clientId, end.address, textOf(end.cause).log);
        if (handler) handler->onDisconnect(end.clientId);
    }
}

void Network::handleNewConnections() {
    int slot = -1;
    std::string ip;
    {
        MutexLock lock(mutex);
        // stop may have closed the listening socket while the wait was under way.
        if (!running || listenSocket == platform::kInvalidSocket) return;

        platform::SocketHandle socket = sockets.accept(listenSocket, ip);
        if (socket == platform::kInvalidSocket) return;
        sockets.setNonBlocking(socket);
        sockets.setNoDelay(socket);
        auto refuse = [&](const char* reason, uint16_t code) {
            createCloseFrame(socket, reason, code);
            sockets.close(socket);
        };

        if (connectionsPerIp[ip] >= limits.maxConnections) {
            refuse("Too many connections from this IP", 1008);
            return;
        }

        int openSessions = 0;
        for (auto& client : clients) {
            if (client && client->state == SlotState::Open) ++openSessions;
        }
        if (openSessions >= limits.maxPlayers) {
            refuse("Server Full", 1013);
            return;
        }

        for (int i = 0; i < CLIENT_SLOTS; ++i) {
            if (!clients[i] || clients[i]->state == SlotState::Free) {
                slot = i;
                break;
            }
        }
        if (slot < 0) {
            refuse("Server Full", 1013);
            return;
        }
        // Set after the refusals, whose close frame goes out whatever the
        // socket holds.
        sockets.setUnsentLimit(socket, kUnsentLimit);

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
        ++connectionsPerIp[ip];
    }
    if (!handler || handler->mayLogAbout(ip)) {
        Logger::logf(Logger::NET, "New connection ID %d, waiting for handshake...\n", slot);
    }
}

void Network::handleClientData(ClientSession& client, uint64_t serial, bool receive) {
    // The mutex is held for each step on the record and released before every
    // callback and every disconnect, so a disconnect ordered by another thread
    // falls between steps and never overlaps one.
    MutexLock lock(mutex);
    if (!client.occupied() || client.serial != serial) return;
    const int clientId = client.id;
    const std::string address = client.ip;

    if (receive) {
        uint8_t received[kReceiveSize];
        const platform::IoResult result = sockets.receive(client.socket, received, sizeof received);
        if (result.status == platform::IoStatus::Closed || result.status == platform::IoStatus::Failed) {
            lock.unlock();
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
            lock.unlock();
            refuseClient(clientId, address, "Request too large", 1009);
            return;
        }
        // Queued like any frame, so the frames of onConnect follow it in the
        // same write.
        client.state = SlotState::Open;
        client.upgradeTime = sockets.nowMs();
        const bool wasWritable = client.queue.writable();
        client.queue.appendRaw(reinterpret_cast<const uint8_t*>(response.data()), response.size());
        queueChangedLocked(client, wasWritable);
        lock.unlock();
        if (!handler || handler->mayLogAbout(address)) Logger::logf(Logger::NET, "Handshake done for ID %d\n", clientId);
        if (handler) handler->onConnect(clientId);
        // Frames that came with the request are decoded now: a client may
        // send its LOGIN in the same write and wait for the answer.
        lock.lock();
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
            lock.unlock();
            refuseClient(clientId, address, "Message too big", 1009);
            return;
        case MessageAssembler::Kind::ProtocolError:
            lock.unlock();
            refuseClient(clientId, address, "Protocol error", 1002);
            return;
        case MessageAssembler::Kind::Close:
            lock.unlock();
            disconnectClient(clientId, "Client closed connection", 1000);
            return;
        case MessageAssembler::Kind::Ping: {
            // Through the queue, in order with every other frame; a client
            // that pings and never reads meets the queue's bound.
            const std::vector<uint8_t> pong = WebSocketUtils::encodePongFrame(event.payload);
            queueCopyLocked(client, pong.data(), pong.size());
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
        lock.unlock();
        if (handler) handler->onPacket(clientId, packet);
        lock.lock();
        // The handler, or another thread meanwhile, may have ended this client.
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
    // Encoded before the lock is taken; a small frame needs no encoding of
    // its own, its two parts are copied straight into each queue.
    const SharedFrame shared = headerSize + packet.data.size() >= kShareThreshold ? encodeFrame(packet) : nullptr;

    MutexLock lock(mutex);
    bool queued = false;
    for (std::size_t i = 0; i < count; ++i) {
        ClientSession* client = openClientLocked(clientIds[i]);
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
        queueChangedLocked(*client, wasWritable);
        queued = true;
    }
    if (queued) wakeFromSenderLocked();
}

void Network::sendLevel(int clientId, const SharedFrame& image, const std::vector<Slice>& backlog) {
    if (!image || image->empty()) return;
    MutexLock lock(mutex);
    ClientSession* client = openClientLocked(clientId);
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
    queueChangedLocked(*client, wasWritable);
    wakeFromSenderLocked();
}

ClientSession* Network::occupiedClientLocked(int clientId) {
    if (clientId < 0 || clientId >= CLIENT_SLOTS || !clients[clientId]) return nullptr;
    return clients[clientId]->occupied() ? clients[clientId].get() : nullptr;
}

ClientSession* Network::openClientLocked(int clientId) {
    ClientSession* client = occupiedClientLocked(clientId);
    return client && client->state == SlotState::Open ? client : nullptr;
}

void Network::queueCopyLocked(ClientSession& client, const uint8_t* frame, std::size_t size) {
    const bool wasWritable = client.queue.writable();
    client.queue.append(frame, size);
    queueChangedLocked(client, wasWritable);
}

void Network::queueChangedLocked(ClientSession& client, bool wasWritable) {
    if (client.queue.ownBytes() > kOwnBytesHardLimit) {
        endConnectionLocked(client, EndCause::HardLimit);
        return;
    }
    if (client.queue.images() > kMaxQueuedImages) {
        endConnectionLocked(client, EndCause::LevelRequests);
        return;
    }
    const int64_t now = sockets.nowMs();
    // The stall count runs only while there is something the socket could
    // take.
    if (!wasWritable && client.queue.writable()) client.lastProgressMs = now;
    if (client.queue.levelAhead() && !client.levelSinceMs) client.levelSinceMs = now;
    noteSoftLimitLocked(client, now);
}

void Network::noteSoftLimitLocked(ClientSession& client, int64_t nowMs) {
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

void Network::writeQueueLocked(ClientSession& client) {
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
        queueChangedLocked(client, wasWritable);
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
            endConnectionLocked(client, EndCause::SendFailed);
            return;
        }
        client.queue.consume(result.bytes);
        client.bytesTaken += result.bytes;
        client.acknowledgedAtProbe = -1;
        client.lastProgressMs = nowUs / 1000;
        if (!client.queue.levelAhead()) client.levelSinceMs.reset();
        noteSoftLimitLocked(client, client.lastProgressMs);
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

void Network::probeProgressLocked(ClientSession& client, int64_t nowMs) {
    if (nowMs - client.lastProgressMs < kProgressProbeMs || nowMs - client.lastProbeMs < kProgressProbeMs) return;
    client.lastProbeMs = nowMs;
    const int64_t unacknowledged = sockets.unacknowledgedBytes(client.socket);
    if (unacknowledged < 0 || static_cast<uint64_t>(unacknowledged) > client.bytesTaken) return;
    const auto acknowledged = static_cast<int64_t>(client.bytesTaken - static_cast<uint64_t>(unacknowledged));
    if (client.acknowledgedAtProbe >= 0 && acknowledged > client.acknowledgedAtProbe) client.lastProgressMs = nowMs;
    client.acknowledgedAtProbe = acknowledged;
}

void Network::endConnectionLocked(ClientSession& client, EndCause cause) {
    // The end is reported from the server loop's next wait, never from here,
    // since a sender may be walking the player table.
    const bool open = client.state == SlotState::Open;
    if (open && cause != EndCause::SendFailed) {
        client.queue.dropAfterCurrentFrame();
        const std::vector<uint8_t> closeFrame = WebSocketUtils::encodeCloseFrame(kBoundCloseCode, textOf(cause).reason);
        client.queue.append(closeFrame.data(), closeFrame.size());
        sendLast(client.socket, client.queue);
    }
    sockets.close(client.socket);
    client.socket = platform::kInvalidSocket;
    releaseSlotLocked(client);
    client.endCause = cause;
    if (open) {
        client.state = SlotState::ReportOwed;
    } else {
        client.state = SlotState::Free;
        pendingEnds.push_back({client.id, client.ip, cause});
    }
}

void Network::sendLast(platform::SocketHandle socket, const OutgoingQueue& queue) {
    sockets.setUnsentLimit(socket, platform::Sockets::kNoUnsentLimit);
    platform::SendBuffer buffers[platform::Sockets::kMaxSendBuffers];
    const std::size_t count = queue.gather(buffers, platform::Sockets::kMaxSendBuffers);
    if (count > 0) sockets.sendGather(socket, buffers, count);
    uint8_t unread[kReceiveSize];
    for (int i = 0; i < kDrainReceives; ++i) {
        if (sockets.receive(socket, unread, sizeof unread).status != platform::IoStatus::Done) break;
    }
}

void Network::releaseSlotLocked(ClientSession& client) {
    if (!client.ip.empty()) {
        auto it = connectionsPerIp.find(client.ip);
        if (it != connectionsPerIp.end() && --it->second <= 0) connectionsPerIp.erase(it);
    }
    client.buffer.clear();
    client.bufferStart = 0;
    client.assembler.clear();
    client.queue.clear();
    client.levelSinceMs.reset();
    client.aboveSoftSinceMs.reset();
}

void Network::pauseReading(int clientId) {
    MutexLock lock(mutex);
    ClientSession* client = occupiedClientLocked(clientId);
    if (!client) return;
    client->paused = true;
    client->resumePending = false;
}

void Network::resumeReading(int clientId) {
    MutexLock lock(mutex);
    ClientSession* client = occupiedClientLocked(clientId);
    if (!client || !client->paused) return;
    client->paused = false;
    client->resumePending = true;
}

void Network::markLoggedIn(int clientId) {
    MutexLock lock(mutex);
    if (ClientSession* client = occupiedClientLocked(clientId)) client->loggedIn = true;
}

void Network::disconnectClient(int clientId, const std::string& reason, uint16_t code) {
    platform::SocketHandle socket;
    bool open;
    OutgoingQueue queued;
    {
        MutexLock lock(mutex);
        ClientSession* found = occupiedClientLocked(clientId);
        if (!found) return;
        ClientSession& client = *found;
        socket = client.socket;
        open = client.state == SlotState::Open;
        std::swap(queued, client.queue);
        client.socket = platform::kInvalidSocket;
        releaseSlotLocked(client);
        client.state = SlotState::Closing;
    }

    // The slot stays held back until the end has been reported in full.
    struct Release {
        Network* network;
        int clientId;
        ~Release() {
            MutexLock lock(network->mutex);
            network->clients[clientId]->state = SlotState::Free;
        }
    } release{this, clientId};

    // Nobody else touches the socket now: the slot is no longer occupied.
    if (open) {
        // What the socket takes at once of the queue, then the close frame;
        // the rest of a longer queue is dropped.
        const std::vector<uint8_t> closeFrame = WebSocketUtils::encodeCloseFrame(code, reason);
        queued.append(closeFrame.data(), closeFrame.size());
        sendLast(socket, queued);
    }
    sockets.close(socket);
    if (open && handler) handler->onDisconnect(clientId);
}

std::string Network::getClientIp(int clientId) {
    MutexLock lock(mutex);
    const ClientSession* client = occupiedClientLocked(clientId);
    return client ? client->ip : "";
}

bool Network::isConnected(int clientId) {
    MutexLock lock(mutex);
    return openClientLocked(clientId) != nullptr;
}

void Network::createCloseFrame(platform::SocketHandle socket, const std::string& reason, uint16_t code) {
    const std::vector<uint8_t> frame = WebSocketUtils::encodeCloseFrame(code, reason);
    sockets.send(socket, frame.data(), frame.size());
}

void Network::wake() {
    MutexLock lock(mutex);
    wakeLocked();
}

void Network::wakeFromSenderLocked() {
    if (std::this_thread::get_id() != loopThread) wakeLocked();
}

void Network::wakeLocked() {
    if (wakePending || wakeWriter == platform::kInvalidSocket) return;
    wakePending = true;
    const uint8_t byte = 1;
    sockets.send(wakeWriter, &byte, 1);
}

void Network::stop() {
    running = false;
    MutexLock lock(mutex);
    // A wait under way returns instead of sleeping out its time.
    wakeLocked();
    closeAllLocked();
}

void Network::closeAllLocked() {
    for (platform::SocketHandle* socket : {&listenSocket, &wakeReader, &wakeWriter}) {
        if (*socket != platform::kInvalidSocket) sockets.close(*socket);
        *socket = platform::kInvalidSocket;
    }
    for (auto& client : clients) {
        if (!client) continue;
        if (client->occupied()) {
            sockets.close(client->socket);
            client->socket = platform::kInvalidSocket;
            client->buffer.clear();
            client->bufferStart = 0;
            client->queue.clear();
        }
        // A connection ended by a write that was never reported stays
        // unreported: a stopped transport makes no callbacks. A Closing slot
        // is left to the disconnect under way, which frees it when done.
        if (client->state != SlotState::Closing) client->state = SlotState::Free;
    }
    if (socketSystemStarted) {
        sockets.cleanup();
        socketSystemStarted = false;
    }
}
