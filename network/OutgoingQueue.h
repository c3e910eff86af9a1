#pragma once

#include "network/ClientSlots.h"
#include "platform/Socket.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

// The bytes waiting to go to one connection, in the order they were queued,
// as a list of pieces: a buffer of copied frames (any number of small ones
// back to back), a raw piece (the upgrade response), a shared frame, a level
// image, or a slice of the level's backlog (the block updates made since the
// image, shared by every joiner).
//
// Small frames are copied rather than shared: a copy of a few dozen bytes
// costs less than a reference count, needs no allocation while the back
// buffer has room, and a backlog of them leaves in a few buffers of one
// gathered write. A buffer grows to kPieceBytes at most, and a backlog
// fills one after another, so no buffer grows for ever ahead of what the
// socket has taken; the largest drained buffer is kept for the next one. A
// frame never straddles two buffers, so the queue can always tell where the
// frame being written ends (dropAfterCurrentFrame).
//
// State frames. A frame that only says the latest state of a subject (a
// player's position) can be held aside instead of queued, one per subject,
// while the connection is behind; a newer one for the same subject replaces
// it, and releaseStates queues what is held once the connection has caught
// up. So a slow link gets fewer, fresher positions instead of a growing
// backlog of stale ones. A frame about a subject that must keep its order
// with the subject's states (its arrival or departure) releases the held
// state of that subject first (releaseState).
//
// What the queue holds is counted in two ways, for the transport's bounds:
// its own bytes (ownBytes) are everything but the level, at what they hold
// in memory; the level (images and backlog slices) is shared by every queue
// that holds it and costs its memory once however many hold it, so images
// are counted by number (images) and the level only as being ahead
// (levelAhead). The table of held states is a fixed cost per connection
// and is not counted either.
//
// A plain value. It belongs to its ClientSession and, like every field of
// the record, to the server loop.
class OutgoingQueue {
public:
    using Frame = std::shared_ptr<const std::vector<uint8_t>>;

    // The first `length` bytes of a shared block: a block that its owner
    // goes on appending to (it never moves, having its whole capacity from
    // the start) is handed out as it is at that moment.
    struct Slice {
        Frame bytes;
        std::size_t length = 0;
    };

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
    // A state frame larger than this is queued like any frame. A position
    // relay is 25 bytes on the wire.
    static constexpr std::size_t kMaxStateFrame = 32;

    // Copies a frame given in two parts (its header and its payload, say)
    // to the end of the queue.
    void append(const uint8_t* head, std::size_t headSize, const uint8_t* rest = nullptr, std::size_t restSize = 0);
    // Copies bytes that are not a frame (the upgrade response) as a piece
    // of their own, written as one unit.
    void appendRaw(const uint8_t* data, std::size_t size);
    // Appends a shared frame, counted as own bytes for its whole size; a
    // null or empty frame is ignored.
    void appendShared(Frame frame);
    // Appends a level image, counted as one image and not as own bytes; a
    // null or empty image is ignored.
    void appendImage(Frame image);
    // Appends the slices of a level's backlog, counted as level, not as own
    // bytes; empty slices are ignored.
    void appendBacklog(const std::vector<Slice>& backlog);

    // A state frame of subject (a client id, 0..CLIENT_SLOTS-1), given in
    // two parts. Replaces the one held for the subject, if any; else is held
    // when hold is set, and otherwise queued like any frame. One too large
    // to hold, or with a subject out of range, is always queued.
    void appendState(int subject, bool hold, const uint8_t* head, std::size_t headSize, const uint8_t* rest,
                     std::size_t restSize);
    // Queues the state held for subject, if any.
    void releaseState(int subject);
    // Queues every held state, in subject order.
    void releaseStates();
    // True while a state is held.
    bool holdsStates() const { return heldStates > 0; }

    // True when there are bytes to write (held states aside).
    bool writable() const { return !pieces.empty(); }
    // Memory held for everything but the level and the held states: every
    // buffer of copied bytes at its full size and every shared frame at its
    // whole size until they are written out, plus kPieceOverhead per piece.
    std::size_t ownBytes() const { return own; }
    // Bytes not yet written of everything but the level: what stands
    // between a frame queued now and the socket, the level aside.
    std::size_t waitingBytes() const { return waiting; }
    // Level images not yet written out in whole.
    std::size_t images() const { return imageCount; }
    // True while any of a level (an image or its backlog) is still unsent.
    bool levelAhead() const { return levelPieces > 0; }

    // Points out at the unwritten bytes, at most max pieces from the front;
    // returns the number of buffers. They stay valid until the queue is next
    // changed.
    std::size_t gather(platform::SendBuffer* out, std::size_t max) const;
    // Drops the first bytes, which a write has taken; at most what gather
    // pointed out.
    void consume(std::size_t bytes);

    // Drops everything but the rest of the frame (or raw piece) being
    // written, and the held states, so that a close frame queued next
    // follows a whole frame. An image begun keeps its rest; a frame not
    // begun goes.
    void dropAfterCurrentFrame();
    // Drops everything and frees the memory.
    void clear();

private:
    enum class Kind : uint8_t {
        Bytes,    // copied frames, back to back
        Raw,      // copied bytes that are not a frame, one unit
        Shared,   // a shared frame
        Image,    // a level image
        Backlog,  // a slice of the level's backlog
    };
    struct Piece {
        Kind kind = Kind::Bytes;
        std::vector<uint8_t> bytes;  // Bytes, Raw
        Frame frame;                 // Shared, Image, Backlog
        std::size_t length = 0;      // of frame: the bytes of this piece

        bool copied() const { return kind == Kind::Bytes || kind == Kind::Raw; }
        bool level() const { return kind == Kind::Image || kind == Kind::Backlog; }
        const uint8_t* data() const { return copied() ? bytes.data() : frame->data(); }
        std::size_t size() const { return copied() ? bytes.size() : length; }
    };
    struct State {
        uint8_t size = 0;  // 0: nothing held
        std::array<uint8_t, kMaxStateFrame> bytes;
    };

    // What piece adds to own: its buffer's capacity or its shared frame,
    // nothing for the level, plus kPieceOverhead.
    static std::size_t countedOf(const Piece& piece);
    // The bytes piece at the back, made or grown so that it has room for
    // wanted bytes.
    std::vector<uint8_t>& roomFor(std::size_t wanted);
    void pushShared(Kind kind, Frame frame, std::size_t length);
    void popFront();
    // Drops the last piece, which is never the front one: nothing of it has
    // been written.
    void popBack();

    std::deque<Piece> pieces;
    std::size_t frontOffset = 0;  // bytes of the front piece already written
    std::size_t own = 0;          // see ownBytes
    std::size_t waiting = 0;      // see waitingBytes
    std::size_t imageCount = 0;   // see images
    std::size_t levelPieces = 0;  // Image and Backlog pieces
    std::vector<uint8_t> spare;   // an empty buffer, at most kPieceBytes, kept for the next bytes piece
    // The held states by subject, made when the first is held.
    std::unique_ptr<std::array<State, CLIENT_SLOTS>> states;
    int heldStates = 0;
};
