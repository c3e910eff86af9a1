#pragma once

#include "network/MessageAssembler.h"
#include "network/OutgoingQueue.h"
#include "platform/Socket.h"

#include <cstdint>
#include <string>
#include <vector>

// One slot of the transport's connection table. A plain record; every field
// is guarded by Network::mutex. The record stays in its slot when the
// connection ends and the next connection in the slot overwrites it.
//
// The outgoing queue is the record's own: senders on any thread append to it
// under the mutex, and only the server loop writes it to the socket (inside
// Network::wait, under the mutex, with non-blocking gathered writes), except
// for the one last write of Network::disconnectClient, which takes the queue
// out of the record first.
struct ClientSession {
    int id = -1;                                        // the client id, equal to the slot index
    platform::SocketHandle socket = platform::kInvalidSocket;  // non-blocking, TCP_NODELAY
    bool active = false;                                // the slot is occupied
    int state = 0;                                      // 0 = upgrade pending, 1 = open
    std::vector<uint8_t> buffer;                        // received bytes not yet consumed
    MessageAssembler assembler;                         // the message whose fragments are arriving
    std::string ip;                                     // peer address, dotted decimal
    int64_t connectTime = 0;                            // Sockets::nowMs of the accept
    int64_t upgradeTime = 0;                            // Sockets::nowMs of the upgrade
    bool loggedIn = false;                              // Network::markLoggedIn was called

    // Network::pauseReading: received frames stay in buffer undecoded, and
    // the socket is read only until Network::kPausedReadLimit bytes wait.
    // resumePending: resumed, and buffer is owed a decoding pass in the next
    // wait even if nothing more arrives.
    bool paused = false;
    bool resumePending = false;

    OutgoingQueue queue;
    // The socket took less than it was offered: no write is tried until the
    // readiness wait reports it writable again.
    bool writeBlocked = false;
    // Sockets::nowMs when the socket last took bytes or the queue last
    // became writable; a writable queue older than Network::kSendStallMs
    // ends the connection.
    int64_t lastProgressMs = 0;
    // Sockets::nowUs when a write last emptied the queue; what is queued
    // after it waits until Network::kWritePacingUs have passed. Far enough
    // in the past at first that no subtraction overflows.
    static constexpr int64_t kNeverDrained = INT64_MIN / 2;
    int64_t drainedUs = kNeverDrained;

    // The connection has ended but its end is still being reported (close
    // frame, close, onDisconnect); the slot is not reused until it clears.
    bool releasing = false;
    // Ended by a write, a full queue or a stall: the next Network::wait owes
    // the handler an onDisconnect.
    bool disconnectOwed = false;
    // Tells one connection in this slot from the next, so that a readiness
    // result taken for an earlier one is not applied to a later one.
    uint64_t serial = 0;
};
