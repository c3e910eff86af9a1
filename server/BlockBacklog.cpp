/*
 * Holds block-update frames in a deque of shared chunks that are numbered across the backlog's
 * life. append fills the last chunk until it is full or sealed, and mark seals it and returns the
 * number of the next chunk. dropBefore and clear advance first, so marks handed out earlier still
 * name the same chunks, and slices hands each chunk out with its current length.
 */
#include "server/BlockBacklog.h"

#include <algorithm>

#include "common/Packet.h"

void BlockBacklog::append(const Packet& update) {
    const std::size_t size = Network::frameSize(update);
    // A frame that would pass the reserved capacity starts a new chunk, so bytes already handed
    // out never move; a frame larger than kChunkBytes gets a chunk of its own size.
    if (chunks.empty() || sealed || chunks.back()->size() + size > chunks.back()->capacity()) {
        auto chunk = std::make_shared<std::vector<uint8_t>>();
        chunk->reserve(std::max(kChunkBytes, size));
        chunks.push_back(std::move(chunk));
        sealed = false;
    }
    Network::appendFrame(update, *chunks.back());
    total += size;
}

BlockBacklog::Mark BlockBacklog::mark() {
    sealed = true;
    return first + chunks.size();
}

void BlockBacklog::dropBefore(Mark mark) {
    while (!chunks.empty() && first < mark) {
        total -= chunks.front()->size();
        chunks.pop_front();
        ++first;
    }
    // Marks count on across a backlog that emptied: the next chunk is the
    // one the mark names.
    if (chunks.empty()) first = std::max(first, mark);
}

void BlockBacklog::clear() {
    // first moves past the cleared chunks, so a mark taken before the clear never names a later
    // chunk.
    first += chunks.size();
    chunks.clear();
    sealed = false;
    total = 0;
}

std::vector<Network::Slice> BlockBacklog::slices() const {
    std::vector<Network::Slice> out;
    out.reserve(chunks.size());
    for (const Chunk& chunk : chunks) out.push_back({chunk, chunk->size()});
    return out;
}
