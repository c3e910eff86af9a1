#pragma once

#include "platform/Socket.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

// The bytes waiting to go to one connection, in the order they were queued,
// as a list of pieces: a buffer of copied bytes (any number of small frames
// back to back), a shared frame, a level image, or a reserved place for a
// level image that comes later. Nothing behind an unfilled place is written
// until the place is filled.
//
// Small frames are copied rather than shared: a copy of a few dozen bytes
// costs less than a reference count, needs no allocation while the back
// buffer has room, and a backlog of them leaves in a few buffers of one
// gathered write. A buffer grows to kPieceBytes at most, and a backlog
// fills one after another, so no buffer grows for ever ahead of what the
// socket has taken; the largest drained buffer is kept for the next one.
//
// What the queue holds is counted in two ways, for the transport's bounds:
// its own bytes (ownBytes) are everything but level images, at what they
// hold in memory; level images are shared by every queue that holds them
// and are counted by number (images), not by size.
//
// A plain value. It belongs to its ClientSession and, like every field of
// the record, is guarded by Network::mutex.
class OutgoingQueue {
public:
    using Frame = std::shared_ptr<const std::vector<uint8_t>>;

    // What a piece costs beyond the bytes it holds: its list entry (56
    // bytes, about 60 with the deque's share of its nodes and map) and the
    // allocator's header and rounding of its buffer (under 32). Counted as
    // own bytes, so that a backlog of tiny pieces cannot hide from the
    // limits; small frames copied back to back share one buffer and entry.
    static constexpr std::size_t kPieceOverhead = 96;
    // The most a buffer of copied bytes grows to. Large enough that a
    // backlog of small frames leaves in few buffers (one gathered write
    // takes 64 of them, 1 MiB), small enough that the buffer each queue
    // keeps for reuse costs little (2 MiB over 128 connections).
    static constexpr std::size_t kPieceBytes = 16 * 1024;

    // Copies headSize bytes, then restSize bytes (a frame's header and
    // payload, say), to the end of the queue.
    void append(const uint8_t* head, std::size_t headSize, const uint8_t* rest = nullptr, std::size_t restSize = 0);
    // Appends a shared frame, counted as own bytes for its whole size; a
    // null or empty frame is ignored.
    void appendShared(Frame frame);
    // Appends a level image: a shared frame counted as one image and not as
    // own bytes; a null or empty frame is ignored.
    void appendImage(Frame frame);
    // Appends an unfilled place for a level image, which fill finds by
    // ticket (non-zero). The place counts as an image from now on.
    void reserve(uint64_t ticket);
    // Puts frame into the unfilled place with ticket; a null or empty frame
    // removes the place. False, and nothing changes, when no unfilled place
    // has that ticket.
    bool fill(uint64_t ticket, Frame frame);

    // True when there are bytes to write: the front is not an unfilled place.
    bool writable() const;
    // Memory held for everything but level images: every buffer of copied
    // bytes at its full size and every shared frame at its whole size until
    // they are written out, plus kPieceOverhead per piece.
    std::size_t ownBytes() const { return own; }
    // Level images and places for them not yet written out in whole.
    std::size_t images() const { return imageCount; }
    // True while a piece not yet written out in whole refers to frame (a
    // filled place included).
    bool holds(const Frame& frame) const;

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
    // Exactly one kind: bytes (frame null, ticket 0, not image), a shared
    // frame (frame set, ticket 0, not image), an image (frame set, image),
    // a place (ticket set, image; frame set once filled).
    struct Piece {
        std::vector<uint8_t> bytes;
        Frame frame;
        uint64_t ticket = 0;
        bool image = false;

        bool isBytes() const { return !frame && ticket == 0; }
        bool unfilled() const { return ticket != 0 && !frame; }
        const uint8_t* data() const { return frame ? frame->data() : bytes.data(); }
        std::size_t size() const { return frame ? frame->size() : bytes.size(); }
    };

    // What piece adds to own: its buffer's capacity or its shared frame,
    // nothing for an image, plus kPieceOverhead.
    static std::size_t countedOf(const Piece& piece);
    // The bytes piece at the back, made or grown so that it has room for
    // wanted bytes or is as large as a piece gets.
    std::vector<uint8_t>& roomFor(std::size_t wanted);
    void popFront();

    std::deque<Piece> pieces;
    std::size_t frontOffset = 0;  // bytes of the front piece already written
    std::size_t own = 0;          // see ownBytes
    std::size_t imageCount = 0;   // see images
    std::vector<uint8_t> spare;   // an empty buffer, at most kPieceBytes, kept for the next bytes piece
};
