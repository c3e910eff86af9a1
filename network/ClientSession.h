#pragma once

#include "platform/Socket.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// One slot of the transport's connection table. A plain record; every field
// is guarded by Network::mutex. The record stays in its slot when the
// connection ends and the next connection in the slot overwrites it.
struct ClientSession {
    int id = -1;                                        // the client id, equal to the slot index
    platform::SocketHandle socket = platform::kInvalidSocket;  // non-blocking
    bool active = false;                                // the slot is occupied
    int state = 0;                                      // 0 = upgrade pending, 1 = open
    std::vector<uint8_t> buffer;                        // received bytes not yet consumed
    std::string ip;                                     // peer address, dotted decimal
    std::chrono::steady_clock::time_point connectTime;  // when the connection was accepted

    // The connection has ended but its end is still being reported (close
    // frame, close, onDisconnect); the slot is not reused until it clears.
    bool releasing = false;
    // A send failed: the next Network::wait owes the handler an onDisconnect.
    bool disconnectOwed = false;
    // Tells one connection in this slot from the next, so that a readiness
    // result taken for an earlier one is not applied to a later one.
    uint64_t serial = 0;
};
