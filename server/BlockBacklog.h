#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "network/Network.h"

struct Packet;

// The block updates made since a level image, as the frames that carry
// them, so that a joiner is sent the image it can have at once and then
// this backlog, and ends with the level as it is (the way a replica is
// served a snapshot and then the replication backlog behind it).
//
// The frames fill chunks of kChunkBytes, each with its whole capacity from
// the start, so a chunk never moves while it fills: the queues of joiners
// hold a chunk by reference with the length it had when they joined
// (Network::Slice), and what is appended later is not theirs. A chunk is
// freed when the backlog has dropped it and every queue has sent it.
//
// The server loop's alone; no lock.
class BlockBacklog {
public:
    // Large enough that a long backlog leaves in few pieces, small enough
    // that the chunk begun at each new image wastes little.
    static constexpr std::size_t kChunkBytes = 16 * 1024;

    // A point in the backlog from which it can be dropped: the chunk that
    // begins there, counted from the first chunk ever made.
    using Mark = uint64_t;

    // Appends the frame of one BLOCK_UPDATE packet.
    void append(const Packet& update);
    // Ends the chunk being filled, so that the next update begins a new
    // one, and returns the mark of that point.
    Mark mark();
    // Drops every chunk before the mark.
    void dropBefore(Mark mark);
    // Drops everything.
    void clear();

    // The whole backlog as a joiner gets it now.
    std::vector<Network::Slice> slices() const;
    // Bytes of frames held.
    std::size_t bytes() const { return total; }

private:
    using Chunk = std::shared_ptr<std::vector<uint8_t>>;

    std::deque<Chunk> chunks;
    Mark first = 0;          // the mark of chunks.front()
    bool sealed = false;     // the last chunk takes no more
    std::size_t total = 0;   // see bytes
};
