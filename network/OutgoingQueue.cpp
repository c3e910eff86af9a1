#include "network/OutgoingQueue.h"

#include <algorithm>
#include <utility>

std::size_t OutgoingQueue::countedOf(const Piece& piece) {
    static_assert(sizeof(Piece) + 8 + 32 <= kPieceOverhead, "kPieceOverhead no longer covers a piece's entry");
    if (piece.image) return kPieceOverhead;
    return (piece.frame ? piece.frame->size() : piece.bytes.capacity()) + kPieceOverhead;
}

void OutgoingQueue::append(const uint8_t* head, std::size_t headSize, const uint8_t* rest, std::size_t restSize) {
    std::size_t left = headSize + restSize;
    for (auto [data, size] : {std::pair{head, headSize}, std::pair{rest, restSize}}) {
        while (size > 0) {
            std::vector<uint8_t>& bytes = roomFor(left);
            // A frame may straddle two buffers: the bytes go out in order all
            // the same.
            const std::size_t taken = std::min(size, bytes.capacity() - bytes.size());
            bytes.insert(bytes.end(), data, data + taken);
            data += taken;
            size -= taken;
            left -= taken;
        }
    }
}

std::vector<uint8_t>& OutgoingQueue::roomFor(std::size_t wanted) {
    if (pieces.empty() || !pieces.back().isBytes() ||
        (pieces.back().bytes.size() == pieces.back().bytes.capacity() &&
         pieces.back().bytes.capacity() >= kPieceBytes)) {
        pieces.emplace_back();
        pieces.back().bytes.swap(spare);
        own += countedOf(pieces.back());
    }
    std::vector<uint8_t>& bytes = pieces.back().bytes;
    if (bytes.capacity() - bytes.size() < wanted && bytes.capacity() < kPieceBytes) {
        // Grown only here, by doubling up to kPieceBytes, so that what is
        // counted is always the capacity; a lone small frame between two
        // shared ones costs about its own size.
        own -= bytes.capacity();
        bytes.reserve(std::min(kPieceBytes, std::max(2 * bytes.capacity(), bytes.size() + wanted)));
        own += bytes.capacity();
    }
    return bytes;
}

void OutgoingQueue::appendShared(Frame frame) {
    if (!frame || frame->empty()) return;
    pieces.emplace_back();
    pieces.back().frame = std::move(frame);
    own += countedOf(pieces.back());
}

void OutgoingQueue::appendImage(Frame frame) {
    if (!frame || frame->empty()) return;
    pieces.emplace_back();
    pieces.back().frame = std::move(frame);
    pieces.back().image = true;
    own += countedOf(pieces.back());
    ++imageCount;
}

void OutgoingQueue::reserve(uint64_t ticket) {
    pieces.emplace_back();
    pieces.back().ticket = ticket;
    pieces.back().image = true;
    own += countedOf(pieces.back());
    ++imageCount;
}

bool OutgoingQueue::fill(uint64_t ticket, Frame frame) {
    auto it = std::find_if(pieces.begin(), pieces.end(),
                           [ticket](const Piece& piece) { return piece.ticket == ticket && piece.unfilled(); });
    if (it == pieces.end()) return false;
    if (!frame || frame->empty()) {
        // An unfilled place is never written in part, so frontOffset stays.
        own -= countedOf(*it);
        --imageCount;
        pieces.erase(it);
        return true;
    }
    it->frame = std::move(frame);
    return true;
}

bool OutgoingQueue::writable() const { return !pieces.empty() && !pieces.front().unfilled(); }

bool OutgoingQueue::holds(const Frame& frame) const {
    if (!frame) return false;
    return std::any_of(pieces.begin(), pieces.end(),
                       [&frame](const Piece& piece) { return piece.frame == frame; });
}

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
    own -= countedOf(front);
    if (front.image) --imageCount;
    if (front.isBytes() && front.bytes.capacity() > spare.capacity()) {
        front.bytes.clear();
        spare.swap(front.bytes);
    }
    pieces.pop_front();
    frontOffset = 0;
}

void OutgoingQueue::clear() {
    std::deque<Piece>().swap(pieces);
    std::vector<uint8_t>().swap(spare);
    frontOffset = 0;
    own = 0;
    imageCount = 0;
}
