#include "network/Network.h"

#include "network/WebSocketUtils.h"
#include "common/Config.h"
#include "common/Logger.h"
#include "common/Packet.h"

#include <chrono>

namespace {

constexpr int kListenBacklog = 10;
constexpr std::size_t kReceiveSize = 4096;
constexpr int kSendRetryMs = 1;
// A client that takes none of a frame for this long is treated as gone, so a
// peer that stops reading cannot hold the send lock, and with it the whole
// server, for ever. Any progress restarts the count.
constexpr int64_t kSendStallMs = 5000;

}  // namespace

Network::Network(int port, INetworkHandler* handler, platform::Sockets& sockets)
    : sockets(sockets), port(port), handler(handler) {
    clients.resize(CLIENT_SLOTS);
}

Network::~Network() {
    running = false;
    std::lock_guard<std::mutex> lock(mutex);
    closeAllLocked();
}

bool Network::start() {
    std::lock_guard<std::mutex> lock(mutex);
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
    running = true;
    Logger::logf(Logger::NET, "WebSocket Server started on port %d\n", port);
    return true;
}

void Network::setConfig(std::shared_ptr<Config> newConfig) {
    std::lock_guard<std::mutex> lock(mutex);
    config = std::move(newConfig);
}

int Network::listeningPort() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!running || listenSocket == platform::kInvalidSocket) return -1;
    return sockets.localPort(listenSocket);
}

void Network::wait(int timeoutMs) {
    if (!running) return;
    reportFailedSends();

    struct Ready {
        ClientSession* client;
        uint64_t serial;
    };
    const int64_t startMs = sockets.nowMs();
    std::vector<platform::PollItem> items;
    std::vector<Ready> remembered;
    bool hasListener = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (listenSocket != platform::kInvalidSocket) {
            items.push_back({listenSocket, false});
            hasListener = true;
        }
        for (auto& client : clients) {
            if (client && client->active) {
                items.push_back({client->socket, false});
                remembered.push_back({client.get(), client->serial});
            }
        }
    }

    int64_t left = timeoutMs - (sockets.nowMs() - startMs);
    if (left < 0) left = 0;
    const int ready = sockets.waitReadable(items, static_cast<int>(left));
    if (ready < 0) {
        Logger::log(Logger::ERROR, "select() failed\n");
        return;
    }
    if (ready == 0) return;

    const std::size_t first = hasListener ? 1 : 0;
    if (hasListener && items[0].readable) handleNewConnections();
    for (std::size_t i = 0; i < remembered.size(); ++i) {
        if (items[first + i].readable) handleClientData(*remembered[i].client, remembered[i].serial);
    }
}

void Network::reportFailedSends() {
    std::vector<int> owed;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& client : clients) {
            if (client && client->disconnectOwed) owed.push_back(client->id);
        }
    }
    for (int clientId : owed) {
        // The slot is held back until the report has been made, whatever the
        // handler does, so the report can never reach the slot's next occupant.
        struct Release {
            Network* network;
            int clientId;
            ~Release() {
                std::lock_guard<std::mutex> lock(network->mutex);
                ClientSession& client = *network->clients[clientId];
                client.disconnectOwed = false;
                client.releasing = false;
            }
        } release{this, clientId};
        if (handler) handler->onDisconnect(clientId);
    }
}

void Network::handleNewConnections() {
    std::lock_guard<std::mutex> lock(mutex);
    // stop may have closed the listening socket while the wait was under way.
    if (!running || listenSocket == platform::kInvalidSocket) return;

    std::string ip;
    platform::SocketHandle socket = sockets.accept(listenSocket, ip);
    if (socket == platform::kInvalidSocket) return;
    sockets.setNonBlocking(socket);
    // Without settings of its own the transport goes by the built-in defaults.
    static const Config kDefaults;
    const Config& limits = config ? *config : kDefaults;
    auto refuse = [&](const char* reason, uint16_t code) {
        createCloseFrame(socket, reason, code);
        sockets.close(socket);
    };

    const int maxConnections = limits.getInt("max-connections");
    if (connectionsPerIp[ip] >= maxConnections) {
        refuse("Too many connections from this IP", 1008);
        return;
    }

    const int maxPlayers = limits.getInt("max-players");
    int openSessions = 0;
    for (auto& client : clients) {
        if (client && client->active && client->state == 1) ++openSessions;
    }
    if (openSessions >= maxPlayers) {
        refuse("Server Full", 1013);
        return;
    }

    int slot = -1;
    for (int i = 0; i < CLIENT_SLOTS; ++i) {
        if (!clients[i] || (!clients[i]->active && !clients[i]->releasing)) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        refuse("Server Full", 1013);
        return;
    }

    if (!clients[slot]) clients[slot] = std::make_unique<ClientSession>();
    ClientSession& client = *clients[slot];
    client.id = slot;
    client.socket = socket;
    client.active = true;
    client.state = 0;
    client.ip = ip;
    client.buffer.clear();
    client.connectTime = std::chrono::steady_clock::now();
    client.releasing = false;
    client.disconnectOwed = false;
    client.serial = ++nextSerial;
    ++connectionsPerIp[ip];
    Logger::logf(Logger::NET, "New connection ID %d, waiting for handshake...\n", slot);
}

void Network::handleClientData(ClientSession& client, uint64_t serial) {
    // The mutex is held for each step on the record and released before every
    // callback and every disconnect, so a disconnect ordered by another thread
    // falls between steps and never overlaps one.
    std::unique_lock<std::mutex> lock(mutex);
    if (!client.active || client.serial != serial) return;
    const int clientId = client.id;

    uint8_t received[kReceiveSize];
    const platform::IoResult result = sockets.receive(client.socket, received, sizeof received);
    if (result.status == platform::IoStatus::WouldBlock) return;
    if (result.status == platform::IoStatus::Closed || result.status == platform::IoStatus::Failed) {
        lock.unlock();
        disconnectClient(clientId,
                         result.status == platform::IoStatus::Closed ? "Connection Closed" : "Socket Error", 1000);
        return;
    }
    client.buffer.insert(client.buffer.end(), received, received + result.bytes);

    if (client.state == 0) {
        std::string response;
        const WebSocketUtils::UpgradeResult upgrade = WebSocketUtils::upgradeStep(client.buffer, response);
        if (upgrade == WebSocketUtils::UpgradeResult::Waiting) return;
        if (upgrade == WebSocketUtils::UpgradeResult::TooLarge) {
            lock.unlock();
            // Still pending, so this only closes the socket.
            disconnectClient(clientId, "Request too large", 1009);
            return;
        }
        sockets.send(client.socket, reinterpret_cast<const uint8_t*>(response.data()), response.size());
        client.state = 1;
        lock.unlock();
        Logger::logf(Logger::NET, "Handshake done for ID %d\n", clientId);
        if (handler) handler->onConnect(clientId);
        // Bytes that came with the request wait for the client's next data.
        return;
    }

    for (;;) {
        WebSocketUtils::Frame frame;
        std::size_t consumed = 0;
        const WebSocketUtils::DecodeResult decoded =
            WebSocketUtils::decodeFrame(client.buffer.data(), client.buffer.size(), frame, consumed);
        if (decoded == WebSocketUtils::DecodeResult::NeedMore) return;
        if (decoded == WebSocketUtils::DecodeResult::TooBig) {
            lock.unlock();
            disconnectClient(clientId, "Message too big", 1009);
            return;
        }
        client.buffer.erase(client.buffer.begin(), client.buffer.begin() + static_cast<std::ptrdiff_t>(consumed));

        if (frame.opcode == 8) {
            lock.unlock();
            disconnectClient(clientId, "Client closed connection", 1000);
            return;
        }
        if (frame.opcode != 2 || frame.payload.empty()) continue;

        Packet packet;
        packet.id = frame.payload[0];
        packet.data = std::move(frame.payload);
        packet.readPos = 1;
        lock.unlock();
        if (handler) handler->onPacket(clientId, packet);
        lock.lock();
        // The handler, or another thread meanwhile, may have ended this client.
        if (!client.active || client.serial != serial) return;
    }
}

void Network::sendPacket(int clientId, const Packet& packet) {
    if (clientId < 0 || clientId >= CLIENT_SLOTS) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (!clients[clientId]) return;
    ClientSession& client = *clients[clientId];
    if (!client.active || client.state != 1) return;

    const std::vector<uint8_t> frame = WebSocketUtils::encodeBinaryFrame(packet.data);
    std::size_t sent = 0;
    int64_t lastProgressMs = sockets.nowMs();
    while (sent < frame.size()) {
        // stop closes the socket once it has the mutex; give it up at once.
        if (!running) return;
        const platform::IoResult result = sockets.send(client.socket, frame.data() + sent, frame.size() - sent);
        if (result.status == platform::IoStatus::Done) {
            sent += result.bytes;
            lastProgressMs = sockets.nowMs();
            continue;
        }
        if (result.status == platform::IoStatus::WouldBlock && sockets.nowMs() - lastProgressMs < kSendStallMs) {
            sockets.sleepMs(kSendRetryMs);
            continue;
        }
        break;
    }
    if (sent == frame.size()) return;

    // The connection is broken or stalled: the rest of the frame is dropped.
    // The end is reported from the server loop's next wait, never from here,
    // since the caller may be walking the player table.
    sockets.close(client.socket);
    client.socket = platform::kInvalidSocket;
    releaseSlotLocked(client);
    client.releasing = true;
    client.disconnectOwed = true;
}

void Network::releaseSlotLocked(ClientSession& client) {
    if (!client.ip.empty()) {
        auto it = connectionsPerIp.find(client.ip);
        if (it != connectionsPerIp.end() && --it->second <= 0) connectionsPerIp.erase(it);
    }
    client.active = false;
    client.buffer.clear();
}

void Network::disconnectClient(int clientId, const std::string& reason, uint16_t code) {
    if (clientId < 0 || clientId >= CLIENT_SLOTS) return;
    platform::SocketHandle socket;
    int state;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!clients[clientId] || !clients[clientId]->active) return;
        ClientSession& client = *clients[clientId];
        socket = client.socket;
        state = client.state;
        client.socket = platform::kInvalidSocket;
        releaseSlotLocked(client);
        client.releasing = true;
    }

    // The slot stays held back until the end has been reported in full.
    struct Release {
        Network* network;
        int clientId;
        ~Release() {
            std::lock_guard<std::mutex> lock(network->mutex);
            network->clients[clientId]->releasing = false;
        }
    } release{this, clientId};

    // Nobody else touches the socket now: the slot is no longer active.
    if (state == 1) createCloseFrame(socket, reason, code);
    sockets.close(socket);
    if (state == 1 && handler) handler->onDisconnect(clientId);
}

std::string Network::getClientIp(int clientId) {
    if (clientId < 0 || clientId >= CLIENT_SLOTS) return "";
    std::lock_guard<std::mutex> lock(mutex);
    if (!clients[clientId] || !clients[clientId]->active) return "";
    return clients[clientId]->ip;
}

bool Network::isConnected(int clientId) {
    if (clientId < 0 || clientId >= CLIENT_SLOTS) return false;
    std::lock_guard<std::mutex> lock(mutex);
    return clients[clientId] && clients[clientId]->active && clients[clientId]->state == 1;
}

void Network::createCloseFrame(platform::SocketHandle socket, const std::string& reason, uint16_t code) {
    const std::vector<uint8_t> frame = WebSocketUtils::encodeCloseFrame(code, reason);
    sockets.send(socket, frame.data(), frame.size());
}

void Network::stop() {
    running = false;
    std::lock_guard<std::mutex> lock(mutex);
    closeAllLocked();
}

void Network::closeAllLocked() {
    if (listenSocket != platform::kInvalidSocket) {
        sockets.close(listenSocket);
        listenSocket = platform::kInvalidSocket;
    }
    for (auto& client : clients) {
        if (client && client->active) {
            sockets.close(client->socket);
            client->socket = platform::kInvalidSocket;
            client->active = false;
            client->buffer.clear();
        }
        // A failed send that was never reported stays unreported: a stopped
        // transport makes no callbacks.
        if (client) client->disconnectOwed = false;
    }
    if (socketSystemStarted) {
        sockets.cleanup();
        socketSystemStarted = false;
    }
}
