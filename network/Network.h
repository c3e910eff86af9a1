#pragma once

#include "network/ClientSession.h"
#include "network/INetworkHandler.h"
#include "platform/Socket.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class Config;
struct Packet;

// The WebSocket transport: one listening IPv4 socket, CLIENT_SLOTS client
// slots whose index is the client id, the number of occupied slots per peer
// address, and one mutex. Carries one game packet per binary message.
//
// Threads: the main thread constructs, starts, hands over the Config and
// destroys. Only the server loop calls wait, which accepts, reads, decodes
// and makes the onConnect and onPacket callbacks. Any thread may call
// sendPacket, disconnectClient, getClientIp and stop.
//
// Locking rule: `mutex` guards every slot, connectionsPerIp, the listening
// socket and every whole send of a frame. It is released before every
// handler callback and is never held while waiting for readiness. It is
// taken before the Config's own mutex (the connection limits are read under
// it), never the other way round.
class Network {
public:
    static constexpr int CLIENT_SLOTS = 128;

    // handler may be null (then no callback is made); it is not owned and
    // must outlive the transport. sockets is the OS layer to use; tests pass
    // a fake, everyone else takes the default.
    Network(int port, INetworkHandler* handler,
            platform::Sockets& sockets = platform::defaultSockets());
    // Closes whatever stop has not closed; no close frames, no callbacks.
    ~Network();

    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    // Listens on every local IPv4 address on port. Returns true when the
    // socket listens; false after logging "Failed to create socket\n",
    // "Bind failed. Port might be in use.\n" or "Listen failed\n" at ERROR.
    bool start();

    // Replaces (and releases) any earlier share of the settings. The
    // connection limits "max-connections" and "max-players" are read from it
    // at every accept; without one they are 3 and 16.
    void setConfig(std::shared_ptr<Config> config);

    // Server loop only. Waits at most timeoutMs for readiness over the
    // listening socket and every occupied slot, then accepts at most one
    // connection and receives once from each ready client, running the
    // upgrade, the frame decoding and the callbacks. Before that it reports
    // with onDisconnect the clients whose sends have failed since the last
    // call. Returns at once when the transport is not running.
    void wait(int timeoutMs);

    // Sends packet.data as one binary frame to an open client. A client id
    // outside 0..127, a free slot or a client whose upgrade is pending: the
    // packet is dropped without a word. A send that fails, or makes no
    // progress for 5 seconds, closes the connection, frees the slot and lowers
    // its address count; the next wait reports it with onDisconnect. The
    // caller is not told. Frames of two senders never interleave.
    void sendPacket(int clientId, const Packet& packet);

    // Ends a connection. An open client gets a close frame with code and
    // reason, its socket is closed and onDisconnect runs on the calling
    // thread, without the mutex; a pending client is only closed. An id
    // outside 0..127 or a free slot: nothing happens.
    void disconnectClient(int clientId, const std::string& reason, uint16_t code);

    // The dotted IPv4 address of the occupied slot clientId, or "".
    std::string getClientIp(int clientId);

    // True while slot clientId holds a connection that has completed its
    // upgrade and has not been disconnected; false for an id outside 0..127,
    // a free slot, a pending client and a connection whose send failed.
    //
    // onPacket runs without the mutex, so a disconnect from another thread
    // can finish, onDisconnect included, between the moment a frame is cut
    // and the moment its packet is handed over. A handler that serialises
    // its callbacks and its disconnects under one lock of its own can ask
    // this under that lock to drop such a late packet.
    bool isConnected(int clientId);

    // Closes the listening socket and every client socket: no close frames,
    // no address counts changed, no callbacks. A send that is retrying gives
    // up. wait does nothing afterwards.
    void stop();

    // The port the listening socket is bound to (useful when it was started
    // on port 0), or -1 when not listening.
    int listeningPort();

private:
    void handleNewConnections();
    // serial identifies the connection that was found ready.
    void handleClientData(ClientSession& client, uint64_t serial);
    // One close frame in a single send whose result is not examined.
    void createCloseFrame(platform::SocketHandle socket, const std::string& reason, uint16_t code);
    void reportFailedSends();
    // Frees an occupied slot and lowers its address count. Caller holds mutex.
    void releaseSlotLocked(ClientSession& client);
    void closeAllLocked();

    platform::Sockets& sockets;
    std::shared_ptr<Config> config;  // guarded by mutex
    int port;
    INetworkHandler* handler;
    platform::SocketHandle listenSocket = platform::kInvalidSocket;  // guarded by mutex
    std::atomic<bool> running{false};
    std::mutex mutex;
    std::vector<std::unique_ptr<ClientSession>> clients;  // CLIENT_SLOTS entries; guarded by mutex
    std::unordered_map<std::string, int> connectionsPerIp;  // guarded by mutex
    uint64_t nextSerial = 0;         // guarded by mutex
    bool socketSystemStarted = false;  // guarded by mutex
};
