#pragma once

#include <string>

#include "common/ThreadRole.h"

struct Packet;

// How the transport reports to the server. The Server implements it.
//
// Every callback runs on the server loop and requires its role, as the
// transport's operations do, so a handler may send packets and disconnect
// clients from inside any of them. There is no
// virtual destructor on purpose: the transport never destroys its handler,
// and the handler outlives the transport.
class INetworkHandler {
public:
    // The client completed its upgrade. Inside Network::wait.
    virtual void onConnect(int clientId) REQUIRES(serverLoop) = 0;

    // An upgraded client is gone and its slot is free. Inside
    // Network::disconnectClient, or, when a rule of the transport ended the
    // connection (a failed write, a queue limit, a stall, a level not
    // taken), inside the next Network::wait. The slot is not given to a new
    // connection before this call has returned. Never made for a client
    // whose upgrade was pending, nor once the transport is stopped.
    virtual void onDisconnect(int clientId) REQUIRES(serverLoop) = 0;

    // One binary message with a non-empty payload: packet.data is the
    // payload, readPos 1, id its first byte. The packet lives only for the
    // call and the handler may change it. Inside Network::wait, in arrival
    // order; never after the client's onDisconnect.
    virtual void onPacket(int clientId, Packet& packet) REQUIRES(serverLoop) = 0;

    // Whether a line about what a connection from this peer address did
    // may go to the log now; the transport asks before each of its lines
    // about one connection (its accept, its upgrade, its end) and leaves
    // the line out on false. Inside Network::wait.
    virtual bool mayLogAbout(const std::string& address) REQUIRES(serverLoop) = 0;

    // Whether the line that says a connection from this peer address was
    // refused at accept may go to the log now; the transport leaves the line
    // out on false. Inside Network::wait.
    virtual bool mayLogRefusal(const std::string& address) REQUIRES(serverLoop) = 0;

protected:
    ~INetworkHandler() = default;
};
