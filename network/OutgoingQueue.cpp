#include "network/OutgoingQueue.h"

#include "network/WebSocketUtils.h"

#include <algorithm>
#include <cstring>
#include <utility>

std::size_t OutgoingQueue::countedOf(const Piece& piece) {
    static_assert(sizeof(Piece) + 8 + 32 <= kPieceOverhead, "kPieceOverhead no longer covers a piece's entry");
    if (piece.level()) return kPieceOverhead;
    return (piece.copied() ? piece.bytes.capacity() : piece.length) + kPieceOverhead;
}

void OutgoingQueue::append(const uint8_t* head, std::size_t headSize, const uint8_t* rest, std::size_t restSize) {
    if (headSize + restSize == 0) return;
    waiting += headSize + restSize;
    std::vector<uint8_t>& bytes = roomFor(headSize + restSize);
    bytes.insert(bytes.end(), head, head + headSize);
    if (restSize > 0) bytes.insert(bytes.end(), rest, rest + restSize);
}

std::vector<uint8_t>& OutgoingQueue::roomFor(std::size_t wanted) {
    if (!pieces.empty() && pieces.back().kind == Kind::Bytes) {
        std::vector<uint8_t>& bytes = pieces.back().bytes;
        if (bytes.capacity() - bytes.size() >= wanted) return bytes;
        // Grown only here, by doubling up to kPieceBytes, so that what is
        // counted is always the capacity; a lone small frame between two
        // shared ones costs about its own size.
        const std::size_t grown = std::min(kPieceBytes, std::max(2 * bytes.capacity(), bytes.size() + wanted));
        if (grown >= bytes.size() + wanted) {
            own -= bytes.capacity();
            bytes.reserve(grown);
            own += bytes.capacity();
            return bytes;
        }
    }
    // A frame that does not fit starts a buffer of its own rather than
    // straddling two.
    Piece& piece = pieces.emplace_back();
    piece.bytes.swap(spare);
    if (piece.bytes.capacity() < wanted) piece.bytes.reserve(wanted);
    own += countedOf(piece);
    return piece.bytes;
}

void OutgoingQueue::appendRaw(const uint8_t* data, std::size_t size) {
    if (size == 0) return;
    Piece& piece = pieces.emplace_back();
    piece.kind = Kind::Raw;
    piece.bytes.assign(data, data + size);
    own += countedOf(piece);
    waiting += size;
}

void OutgoingQueue::pushShared(Kind kind, Frame frame, std::size_t length) {
    Piece& piece = pieces.emplace_back();
    piece.kind = kind;
    piece.frame = std::move(frame);
    piece.length = length;
    own += countedOf(piece);
    if (!piece.level()) waiting += length;
    if (kind == Kind::Image) ++imageCount;
    if (piece.level()) ++levelPieces;
}

void OutgoingQueue::appendShared(Frame frame) {
    if (!frame || frame->empty()) return;
    const std::size_t length = frame->size();
    pushShared(Kind::Shared, std::move(frame), length);
}

void OutgoingQueue::appendImage(Frame image) {
    if (!image || image->empty()) return;
    const std::size_t length = image->size();
    pushShared(Kind::Image, std::move(image), length);
}

void OutgoingQueue::appendBacklog(const std::vector<Slice>& backlog) {
    for (const Slice& slice : backlog) {
        if (slice.bytes && slice.length > 0) pushShared(Kind::Backlog, slice.bytes, slice.length);
    }
}

void OutgoingQueue::appendState(int subject, bool hold, const uint8_t* head, std::size_t headSize,
                                const uint8_t* rest, std::size_t restSize) {
    const std::size_t size = headSize + restSize;
    const bool holdable = subject >= 0 && subject < CLIENT_SLOTS && size > 0 && size <= kMaxStateFrame;
    // A state already held must be replaced even when the connection has
    // caught up meanwhile: queued behind it, this newer one would be
    // overtaken by the older when the held one is released.
    const bool held = holdable && states && (*states)[subject].size > 0;
    if (!holdable || (!held && !hold)) {
        append(head, headSize, rest, restSize);
        return;
    }
    if (!states) states = std::make_unique<std::array<State, CLIENT_SLOTS>>();
    State& state = (*states)[subject];
    if (state.size == 0) ++heldStates;
    std::memcpy(state.bytes.data(), head, headSize);
    if (restSize > 0) std::memcpy(state.bytes.data() + headSize, rest, restSize);
    state.size = static_cast<uint8_t>(size);
}

void OutgoingQueue::releaseState(int subject) {
    if (!states || subject < 0 || subject >= CLIENT_SLOTS) return;
    State& state = (*states)[subject];
    if (state.size == 0) return;
    append(state.bytes.data(), state.size);
    state.size = 0;
    --heldStates;
}

void OutgoingQueue::releaseStates() {
    for (int subject = 0; heldStates > 0 && subject < CLIENT_SLOTS; ++subject) releaseState(subject);
}

std::size_t OutgoingQueue::gather(platform::SendBuffer* out, std::size_t max) const {
    std::size_t count = 0;
    std::size_t offset = frontOffset;
    for (const Piece& piece : pieces) {
        if (count == max) break;
        out[count++] = {piece.data() + offset, piece.size() - offset};
        offset = 0;
    }
    return count;
}

void OutgoingQueue::consume(std::size_t bytes) {
    while (bytes > 0) {
        const std::size_t left = pieces.front().size() - frontOffset;
        if (bytes < left) {
            if (!pieces.front().level()) waiting -= bytes;
            frontOffset += bytes;
            return;
        }
        bytes -= left;
        popFront();
    }
}

void OutgoingQueue::popFront() {
    Piece& front = pieces.front();
    if (!front.level()) waiting -= front.size() - frontOffset;
    own -= countedOf(front);
    if (front.kind == Kind::Image) --imageCount;
    if (front.level()) --levelPieces;
    if (front.kind == Kind::Bytes && front.bytes.capacity() > spare.capacity()) {
        front.bytes.clear();
        spare.swap(front.bytes);
    }
    pieces.pop_front();
    frontOffset = 0;
}

void OutgoingQueue::popBack() {
    Piece& back = pieces.back();
    if (!back.level()) waiting -= back.size();
    own -= countedOf(back);
    if (back.kind == Kind::Image) --imageCount;
    if (back.level()) --levelPieces;
    pieces.pop_back();
}

void OutgoingQueue::dropAfterCurrentFrame() {
    if (states) {
        for (State& state : *states) state.size = 0;
        heldStates = 0;
    }
    while (pieces.size() > 1) popBack();
    if (pieces.empty()) return;
    if (frontOffset == 0) {
        popFront();
        return;
    }
    Piece& front = pieces.front();
    // Raw bytes, a shared frame and an image are one unit each: their rest
    // goes. Copied frames and backlog slices hold frames back to back from
    // their start; the one being written is found by walking their headers.
    if (front.kind != Kind::Bytes && front.kind != Kind::Backlog) return;
    const uint8_t* data = front.data();
    const std::size_t size = front.size();
    // The first frame boundary at or after what has been written; the
    // queue's own frames always parse, so the returns never happen.
    std::size_t end = 0;
    while (end < frontOffset) {
        WebSocketUtils::FrameHeader header;
        if (!WebSocketUtils::decodeFrameHeader(data + end, size - end, header)) return;
        end += header.size + static_cast<std::size_t>(header.payloadLength);
        if (end > size) return;
    }
    if (end <= frontOffset) {
        // Written to the end of a frame: nothing of the piece is left to send.
        popFront();
        return;
    }
    if (!front.level()) waiting -= front.size() - end;
    if (front.kind == Kind::Bytes) {
        // The capacity, which is what is counted, stays.
        front.bytes.resize(end);
    } else {
        front.length = end;
    }
}

void OutgoingQueue::clear() {
    std::deque<Piece>().swap(pieces);
    std::vector<uint8_t>().swap(spare);
    states.reset();
    heldStates = 0;
    frontOffset = 0;
    own = 0;
    waiting = 0;
    imageCount = 0;
    levelPieces = 0;
}
