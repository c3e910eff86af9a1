#pragma once

// Sockets of the platform layer for tests that need a port: header-only and
// on the platform layer alone, so tests without the server can use them.

#include "platform/Socket.h"

// A TCP socket of the platform layer bound to port (0: one the OS picks) on
// every local address, not yet listening; closed with the object.
class BoundSocket {
public:
    explicit BoundSocket(int port = 0) {
        os.startup();
        socket = os.createTcpSocket();
        if (socket != platform::kInvalidSocket && os.bindAnyAddress(socket, port)) this->port = os.localPort(socket);
    }
    ~BoundSocket() {
        if (socket != platform::kInvalidSocket) os.close(socket);
        os.cleanup();
    }
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;

    platform::Sockets& os = platform::defaultSockets();
    platform::SocketHandle socket = platform::kInvalidSocket;
    int port = -1;
};

// A loopback port that refuses every connection for as long as the object
// lives: bound, never listening.
using ClosedPort = BoundSocket;

// A TCP port that was free a moment ago.
inline int freePort() { return BoundSocket().port; }
