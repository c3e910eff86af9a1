#include "network/OutgoingQueue.h"

#include <algorithm>

void OutgoingQueue::append(const uint8_t* data, std::size_t size) {
    if (size == 0) return;
    // The front piece takes no more once written in part (see the class
    // comment); any other bytes piece at the back does.
    const bool extend = !pieces.empty() && !pieces.back().frame && pieces.back().ticket == 0 &&
                        !(pieces.size() == 1 && frontOffset > 0);
    if (!extend) {
        pieces.emplace_back();
        pieces.back().bytes.swap(spare);
        accounted += kPieceOverhead;
    }
    std::vector<uint8_t>& bytes = pieces.back().bytes;
    bytes.insert(bytes.end(), data, data + size);
    accounted += size;
}

void OutgoingQueue::appendShared(Frame frame) {
    if (!frame || frame->empty()) return;
    accounted += frame->size() + kPieceOverhead;
    pieces.emplace_back();
    pieces.back().frame = std::move(frame);
}

void OutgoingQueue::reserve(uint64_t ticket) {
    pieces.emplace_back();
    pieces.back().ticket = ticket;
    accounted += kPieceOverhead;
}

bool OutgoingQueue::fill(uint64_t ticket, Frame frame) {
    auto it = std::find_if(pieces.begin(), pieces.end(),
                           [ticket](const Piece& piece) { return piece.ticket == ticket && piece.unfilled(); });
    if (it == pieces.end()) return false;
    if (!frame || frame->empty()) {
        // An unfilled place is never written in part, so frontOffset stays.
        pieces.erase(it);
        accounted -= kPieceOverhead;
        return true;
    }
    accounted += frame->size();
    it->frame = std::move(frame);
    return true;
}

bool OutgoingQueue::writable() const { return !pieces.empty() && !pieces.front().unfilled(); }

std::size_t OutgoingQueue::gather(platform::SendBuffer* out, std::size_t max) const {
    std::size_t count = 0;
    std::size_t offset = frontOffset;
    for (const Piece& piece : pieces) {
        if (count == max || piece.unfilled()) break;
        out[count++] = {piece.data() + offset, piece.size() - offset};
        offset = 0;
    }
    return count;
}

void OutgoingQueue::consume(std::size_t bytes) {
    accounted -= bytes;
    while (bytes > 0) {
        const std::size_t left = pieces.front().size() - frontOffset;
        if (bytes < left) {
            frontOffset += bytes;
            return;
        }
        bytes -= left;
        popFront();
    }
}

void OutgoingQueue::popFront() {
    Piece& front = pieces.front();
    if (!front.frame && front.ticket == 0 && front.bytes.capacity() <= kSpareCapacity &&
        front.bytes.capacity() > spare.capacity()) {
        front.bytes.clear();
        spare.swap(front.bytes);
    }
    pieces.pop_front();
    frontOffset = 0;
    accounted -= kPieceOverhead;
}

void OutgoingQueue::clear() {
    std::deque<Piece>().swap(pieces);
    std::vector<uint8_t>().swap(spare);
    frontOffset = 0;
    accounted = 0;
}
