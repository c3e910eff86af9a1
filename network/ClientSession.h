#pragma once

#include "network/MessageAssembler.h"
#include "network/OutgoingQueue.h"
#include "platform/Socket.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The life of a slot, in one place. A slot goes
//   Free -> Pending (accepted) -> Open (upgrade done)
// and its connection ends (Network::closeConnection: the close frame, if
// any, and the close of the socket) in one of two ways:
//   - disconnectClient, or a close found while reading: the slot is Free
//     again at once, and an Open one's onDisconnect is made before the
//     disconnect returns;
//   - a rule of the transport (EndCause: a failed write, a queue limit, a
//     stall, a dead path, a level not taken, an upgrade time-out), which
//     may strike in the middle of a send: an Open one goes to ReportOwed
//     until the next Network::wait has logged its end and reported
//     onDisconnect, then Free; a Pending one goes straight to Free.
// A socket the OS would not set up, or one refused at accept, never takes
// a slot.
// Network::close makes every slot Free. Only Network::wait accepts, never
// inside a callback, so no report can reach the slot's next occupant.
enum class SlotState {
    Free,        // no connection; the next accept may take the slot
    Pending,     // accepted, the upgrade not done yet
    Open,        // upgraded: packets and close frames go to it
    ReportOwed,  // ended by a rule; the next wait owes onDisconnect
};

// The rule of the transport that ended a connection; Network.h says each.
enum class EndCause {
    SendFailed,
    HardLimit,
    SoftLimit,
    LevelRequests,
    LevelNotTaken,
    Stalled,
    DeadPath,
    UpgradeTimedOut,
};

// One slot of the transport's connection table. A plain record of the
// server loop's, like the whole transport. The record stays in its slot when
// the connection ends and the next connection in the slot overwrites it.
//
// The outgoing queue is the record's own: sends append to it, and
// Network::wait writes it to the socket with non-blocking gathered writes,
// but for the one last write when the connection ends.
struct ClientSession {
    int id = -1;                                        // the client id, equal to the slot index
    platform::SocketHandle socket = platform::kInvalidSocket;  // non-blocking, TCP_NODELAY
    SlotState state = SlotState::Free;
    std::vector<uint8_t> buffer;                        // received bytes, consumed from bufferStart on
    std::size_t bufferStart = 0;                        // bytes of buffer already decoded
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
    // The link has not kept up lately: from a write that the socket did not
    // take whole until a write finds the kernel with nothing unsent. Writes
    // to it fill the kernel only up to Network::kUnsentLimit.
    bool slowLink = false;
    // Sockets::nowMs when the socket last took bytes, the peer last
    // acknowledged some or the queue last became writable; a writable queue
    // older than Network::kSendStallMs ends the connection when its window
    // is closed, and older than Network::kDeadPathMs in any case.
    int64_t lastProgressMs = 0;
    // At the last probe the peer's receive window was closed: it advertised
    // none, or, where the OS does not tell the window, it had acknowledged
    // every byte sent and nothing more went out. False where the OS can
    // tell neither.
    bool windowClosed = false;
    // Bytes the socket has taken in all, and what of them the peer had
    // acknowledged at the last probe (Network::kProgressProbeMs apart,
    // lastProbeMs the time of it): -1 before the first probe since the
    // socket last took bytes, which was progress of its own.
    uint64_t bytesTaken = 0;
    int64_t acknowledgedAtProbe = -1;
    int64_t lastProbeMs = 0;
    // While part of a level is in the queue: since when (Sockets::nowMs)
    // the current span of Network::kLevelTakeMs runs, and what the peer had
    // acknowledged then (Network::acknowledgedBytes). Empty while no level
    // is queued.
    struct LevelSpan {
        int64_t sinceMs = 0;
        uint64_t acknowledged = 0;
    };
    std::optional<LevelSpan> levelSpan;
    // Why a ReportOwed connection ended, for the line that says so.
    EndCause endCause = EndCause::SendFailed;
    // Sockets::nowMs since when the queue's own bytes have been above
    // Network::kOwnBytesSoftLimit without a break; empty while they are not.
    std::optional<int64_t> aboveSoftSinceMs;
    // Sockets::nowUs when a write last emptied the queue; what is queued
    // after it waits until Network::kWritePacingUs have passed. Far enough
    // in the past at first that no subtraction overflows.
    static constexpr int64_t kNeverDrained = INT64_MIN / 2;
    int64_t drainedUs = kNeverDrained;

    // Tells one connection in this slot from the next, so that a readiness
    // result taken for an earlier one is not applied to a later one.
    uint64_t serial = 0;

    // A connection holds the slot: its socket is open and may be read,
    // written and closed.
    bool occupied() const { return state == SlotState::Pending || state == SlotState::Open; }
};
