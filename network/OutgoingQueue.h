#pragma once

#include "platform/Socket.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

// The bytes waiting to go to one connection, in the order they were queued,
// as a list of pieces: copied bytes (any number of small frames back to
// back), a shared frame, or a reserved place for a frame that comes later.
// Nothing behind an unfilled place is written until the place is filled.
//
// Small frames are copied rather than shared: a copy of a few dozen bytes
// costs less than a reference count, needs no allocation while the piece's
// buffer has room, and a backlog of them leaves in one buffer of a gathered
// write. Once the front piece has been written in part, new bytes start a
// piece of their own, so a slow reader cannot make one buffer grow for ever
// ahead of what it has taken; a drained buffer is kept for the next piece.
//
// A plain value. It belongs to its ClientSession and, like every field of
// the record, is guarded by Network::mutex.
class OutgoingQueue {
public:
    using Frame = std::shared_ptr<const std::vector<uint8_t>>;

    // What a piece costs beyond its bytes (its list entry, its buffer or its
    // share of a frame). Counted, so that a backlog of tiny pieces cannot
    // hide from the bound on queued bytes; small frames copied back to back
    // share one piece and cost only their bytes.
    static constexpr std::size_t kPieceOverhead = 64;
    // A drained buffer larger than this is freed instead of kept.
    static constexpr std::size_t kSpareCapacity = 64 * 1024;

    // Copies size bytes to the end of the queue.
    void append(const uint8_t* data, std::size_t size);
    // Appends a shared frame; a null or empty frame is ignored.
    void appendShared(Frame frame);
    // Appends an unfilled place that fill finds by ticket (non-zero).
    void reserve(uint64_t ticket);
    // Puts frame into the unfilled place with ticket; a null or empty frame
    // removes the place. False, and nothing changes, when no unfilled place
    // has that ticket.
    bool fill(uint64_t ticket, Frame frame);

    // True when there are bytes to write: the front is not an unfilled place.
    bool writable() const;
    // The unwritten bytes plus kPieceOverhead per piece.
    std::size_t accountedBytes() const { return accounted; }

    // Points out at the unwritten bytes, at most max pieces from the front,
    // up to the first unfilled place; returns the number of buffers. They
    // stay valid until the queue is next changed.
    std::size_t gather(platform::SendBuffer* out, std::size_t max) const;
    // Drops the first bytes, which a write has taken; at most what gather
    // pointed out.
    void consume(std::size_t bytes);

    // Drops everything and frees the memory.
    void clear();

private:
    // Exactly one kind: bytes (frame null, ticket 0), a shared frame (frame
    // set, ticket 0), a place (ticket set; frame set once filled).
    struct Piece {
        std::vector<uint8_t> bytes;
        Frame frame;
        uint64_t ticket = 0;

        bool unfilled() const { return ticket != 0 && !frame; }
        const uint8_t* data() const { return frame ? frame->data() : bytes.data(); }
        std::size_t size() const { return frame ? frame->size() : bytes.size(); }
    };

    void popFront();

    std::deque<Piece> pieces;
    std::size_t frontOffset = 0;  // bytes of the front piece already written
    std::size_t accounted = 0;    // see accountedBytes
    std::vector<uint8_t> spare;   // an empty buffer kept for the next bytes piece
};
