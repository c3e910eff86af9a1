#include "network/Network.h"

#include "common/Logger.h"
#include "common/Packet.h"
#include "network/WebSocketUtils.h"

namespace {

constexpr int kListenBacklog = 10;
constexpr std::size_t kReceiveSize = 4096;

}  // namespace

// A held place in one connection's queue: the slot, and the place by its
// ticket. Tickets are never reused, so once the connection has ended its
// places are found in no queue. Immutable, so any thread may hold it.
class Network::Reservation {
public:
    Reservation(int clientId, uint64_t ticket) : clientId(clientId), ticket(ticket) {}

    const int clientId;
    const uint64_t ticket;
};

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
            if (!client.writeBlocked && client.queue.writable()) writeQueueLocked(client);
            if (!client.occupied()) continue;
            platform::PollItem item{client.socket};
            item.wantRead = !client.paused || client.buffer.size() < kPausedReadLimit;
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
    {
        MutexLock lock(mutex);
        const int64_t now = sockets.nowMs();
        for (auto& record : clients) {
            if (!record || !record->occupied()) continue;
            ClientSession& client = *record;
            if (!client.writeBlocked && client.queue.writable()) writeQueueLocked(client);
            if (!client.occupied()) continue;
            if (client.queue.writable() && now - client.lastProgressMs >= kSendStallMs) {
                endConnectionLocked(client);
            } else if (client.aboveSoftSinceMs && now - *client.aboveSoftSinceMs >= kOwnBytesSoftMs) {
                endConnectionLocked(client);
            } else if (client.state == SlotState::Pending && now - client.connectTime >= kUpgradeTimeoutMs) {
                endConnectionLocked(client);
            } else if (client.state == SlotState::Open && !client.loggedIn &&
                       now - client.upgradeTime >= kLoginTimeoutMs) {
                loginTimedOut.push_back(client.id);
            }
        }
    }
    // Only the server loop accepts, so none of these slots can have passed to
    // a new connection meanwhile.
    for (int clientId : loginTimedOut) disconnectClient(clientId, "Login timed out", 1008);
}

void Network::reportEndedConnections() {
    std::vector<int> owed;
    {
        MutexLock lock(mutex);
        for (auto& client : clients) {
            if (client && client->state == SlotState::ReportOwed) owed.push_back(client->id);
        }
    }
    for (int clientId : owed) {
        // The slot is held back until the report has been made, whatever the
        // handler does, so the report can never reach the slot's next occupant.
        struct Release {
            Network* network;
            int clientId;
            ~Release() {
                MutexLock lock(network->mutex);
                network->clients[clientId]->state = SlotState::Free;
            }
        } release{this, clientId};
        if (handler) handler->onDisconnect(clientId);
    }
}

void Network::handleNewConnections() {
    MutexLock lock(mutex);
    // stop may have closed the listening socket while the wait was under way.
    if (!running || listenSocket == platform::kInvalidSocket) return;

    std::string ip;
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

    int slot = -1;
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

    if (!clients[slot]) clients[slot] = std::make_unique<ClientSession>();
    // A fresh record, so nothing of the slot's last connection carries over;
    // the record keeps its address, which a pass's polled entries point to.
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
    Logger::logf(Logger::NET, "New connection ID %d, waiting for handshake...\n", slot);
}

void Network::handleClientData(ClientSession& client, uint64_t serial, bool receive) {
    // The mutex is held for each step on the record and released before every
    // callback and every disconnect, so a disconnect ordered by another thread
    // falls between steps and never overlaps one.
    MutexLock lock(mutex);
    if (!client.occupied() || client.serial != serial) return;
    const int clientId = client.id;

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
            lock.unlock();
            // Still pending, so this only closes the socket.
            disconnectClient(clientId, "Request too large", 1009);
            return;
        }
        // Queued like any frame, so the frames of onConnect follow it in the
        // same write.
        client.state = SlotState::Open;
        client.upgradeTime = sockets.nowMs();
        queueCopyLocked(client, reinterpret_cast<const uint8_t*>(response.data()), response.size(), nullptr, 0);
        lock.unlock();
        Logger::logf(Logger::NET, "Handshake done for ID %d\n", clientId);
        if (handler) handler->onConnect(clientId);
        // Frames that came with the request are decoded now: a client may
        // send its LOGIN in the same write and wait for the answer.
        lock.lock();
        if (!client.occupied() || client.serial != serial) return;
    }

    client.resumePending = false;
    for (;;) {
        if (client.paused) return;
        MessageAssembler::Event event = client.assembler.next(client.buffer);
        switch (event.kind) {
        case MessageAssembler::Kind::NeedMore:
            return;
        case MessageAssembler::Kind::TooBig:
            lock.unlock();
            disconnectClient(clientId, "Message too big", 1009);
            return;
        case MessageAssembler::Kind::ProtocolError:
            lock.unlock();
            disconnectClient(clientId, "Protocol error", 1002);
            return;
        case MessageAssembler::Kind::Close:
            lock.unlock();
            disconnectClient(clientId, "Client closed connection", 1000);
            return;
        case MessageAssembler::Kind::Ping: {
            // Through the queue, in order with every other frame; a client
            // that pings and never reads meets the queue's bound.
            const std::vector<uint8_t> pong = WebSocketUtils::encodePongFrame(event.payload);
            queueCopyLocked(client, pong.data(), pong.size(), nullptr, 0);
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

void Network::sendPacket(int clientId, const Packet& packet) { queuePacket(&clientId, 1, packet); }

void Network::broadcastPacket(const std::vector<int>& clientIds, const Packet& packet) {
    queuePacket(clientIds.data(), clientIds.size(), packet);
}

void Network::queuePacket(const int* clientIds, std::size_t count, const Packet& packet) {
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
        if (shared) {
            queueSharedLocked(*client, shared);
        } else {
            queueCopyLocked(*client, header, headerSize, packet.data.data(), packet.data.size());
        }
        queued = true;
    }
    if (queued) wakeFromSenderLocked();
}

void Network::sendLevelImage(int clientId, const SharedFrame& frame) {
    if (!frame) return;
    MutexLock lock(mutex);
    ClientSession* client = openClientLocked(clientId);
    if (!client) return;
    if (frame->size() >= kShareThreshold) {
        const bool wasWritable = client->queue.writable();
        client->queue.appendImage(frame);
        queueChangedLocked(*client, wasWritable);
    } else {
        queueCopyLocked(*client, frame->data(), frame->size(), nullptr, 0);
    }
    wakeFromSenderLocked();
}

std::shared_ptr<Network::Reservation> Network::reserveLevelImage(int clientId) {
    MutexLock lock(mutex);
    ClientSession* client = openClientLocked(clientId);
    if (!client) return nullptr;
    auto reservation = std::make_shared<Reservation>(clientId, ++nextTicket);
    const bool wasWritable = client->queue.writable();
    client->queue.reserve(reservation->ticket);
    queueChangedLocked(*client, wasWritable);
    // The place itself can take a queue past a limit.
    return client->occupied() ? reservation : nullptr;
}

void Network::fillLevelImage(const std::shared_ptr<Reservation>& reservation, SharedFrame frame) {
    if (!reservation) return;
    MutexLock lock(mutex);
    ClientSession* client = openClientLocked(reservation->clientId);
    if (!client) return;
    const bool wasWritable = client->queue.writable();
    if (!client->queue.fill(reservation->ticket, std::move(frame))) return;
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

void Network::queueCopyLocked(ClientSession& client, const uint8_t* head, std::size_t headSize, const uint8_t* rest,
                              std::size_t restSize) {
    const bool wasWritable = client.queue.writable();
    client.queue.append(head, headSize, rest, restSize);
    queueChangedLocked(client, wasWritable);
}

void Network::queueSharedLocked(ClientSession& client, const SharedFrame& frame) {
    const bool wasWritable = client.queue.writable();
    client.queue.appendShared(frame);
    queueChangedLocked(client, wasWritable);
}

void Network::queueChangedLocked(ClientSession& client, bool wasWritable) {
    if (client.queue.ownBytes() > kOwnBytesHardLimit || client.queue.images() > kMaxQueuedImages) {
        endConnectionLocked(client);
        return;
    }
    const int64_t now = sockets.nowMs();
    // The stall count runs only while there is something the socket could
    // take; a place waiting for its frame is the server's delay, not the
    // client's.
    if (!wasWritable && client.queue.writable()) client.lastProgressMs = now;
    noteSoftLimitLocked(client, now);
}

void Network::noteSoftLimitLocked(ClientSession& client, int64_t nowMs) {
    if (client.queue.ownBytes() <= kOwnBytesSoftLimit) {
        client.aboveSoftSinceMs.reset();
    } else if (!client.aboveSoftSinceMs) {
        client.aboveSoftSinceMs = nowMs;
    }
}

void Network::endConnectionsHolding(const SharedFrame& frame) {
    if (!frame) return;
    MutexLock lock(mutex);
    for (auto& client : clients) {
        // A Closing connection's queue has left its record: its last write
        // is under way and ends with it.
        if (client && client->occupied() && client->queue.holds(frame)) endConnectionLocked(*client);
    }
}

void Network::writeQueueLocked(ClientSession& client) {
    const int64_t nowUs = sockets.nowUs();
    if (nowUs - client.drainedUs < kWritePacingUs) {
        writesPaced = true;
        return;
    }
    while (client.queue.writable()) {
        platform::SendBuffer buffers[platform::Sockets::kMaxSendBuffers];
        const std::size_t count = client.queue.gather(buffers, platform::Sockets::kMaxSendBuffers);
        std::size_t offered = 0;
        for (std::size_t i = 0; i < count; ++i) offered += buffers[i].size;
        const platform::IoResult result = sockets.sendGather(client.socket, buffers, count);
        if (result.status == platform::IoStatus::WouldBlock) {
            client.writeBlocked = true;
            return;
        }
        if (result.status != platform::IoStatus::Done) {
            endConnectionLocked(client);
            return;
        }
        client.queue.consume(result.bytes);
        client.lastProgressMs = nowUs / 1000;
        noteSoftLimitLocked(client, client.lastProgressMs);
        // A socket that took less is full; asking again would only hear so.
        if (result.bytes < offered) {
            client.writeBlocked = true;
            return;
        }
    }
    client.drainedUs = nowUs;
}

void Network::endConnectionLocked(ClientSession& client) {
    // The end is reported from the server loop's next wait, never from here,
    // since a sender may be walking the player table.
    const bool open = client.state == SlotState::Open;
    sockets.close(client.socket);
    client.socket = platform::kInvalidSocket;
    releaseSlotLocked(client);
    client.state = open ? SlotState::ReportOwed : SlotState::Free;
}

void Network::releaseSlotLocked(ClientSession& client) {
    if (!client.ip.empty()) {
        auto it = connectionsPerIp.find(client.ip);
        if (it != connectionsPerIp.end() && --it->second <= 0) connectionsPerIp.erase(it);
    }
    client.buffer.clear();
    client.assembler.clear();
    client.queue.clear();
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
        platform::SendBuffer buffers[platform::Sockets::kMaxSendBuffers];
        std::size_t count = queued.gather(buffers, platform::Sockets::kMaxSendBuffers - 1);
        buffers[count++] = {closeFrame.data(), closeFrame.size()};
        sockets.sendGather(socket, buffers, count);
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
