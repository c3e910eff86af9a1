#pragma once

#include <string>

struct Packet;

// How the transport reports to the server. The Server implements it.
//
// No callback is made while the transport's mutex is held, so a handler may
// send packets and disconnect clients from inside any of them. There is no
// virtual destructor on purpose: the transport never destroys its handler,
// and the handler outlives the transport.
class INetworkHandler {
public:
    // The client completed its upgrade. Server loop, inside Network::wait.
    virtual void onConnect(int clientId) = 0;

    // An upgraded client is gone and its slot is free. Runs on the thread
    // that called Network::disconnectClient, or, when a rule of the
    // transport ended the connection (a failed write, a queue limit, a
    // stall, a level not taken), on the server loop inside the next
    // Network::wait. The slot is
    // not given to a new connection before this call has returned. Never made
    // for a client whose upgrade was pending, nor by Network::stop.
    virtual void onDisconnect(int clientId) = 0;

    // One binary message with a non-empty payload: packet.data is the
    // payload, readPos 1, id its first byte. The packet lives only for the
    // call and the handler may change it. Server loop, inside Network::wait,
    // in arrival order. One packet already cut from the stream may still
    // arrive after a disconnect ordered on another thread, onDisconnect
    // included, has finished; Network::isConnected tells such a packet.
    virtual void onPacket(int clientId, Packet& packet) = 0;

    // Whether a line about what a connection from this peer address did
    // may go to the log now; the transport asks before each of its lines
    // about one connection (its accept, its upgrade, its end) and leaves
    // the line out on false. Server loop, inside Network::wait.
    virtual bool mayLogAbout(const std::string& address) = 0;

protected:
    ~INetworkHandler() = default;
};
