#include "network/MessageAssembler.h"

using WebSocketUtils::Opcode;

MessageAssembler::Event MessageAssembler::next(std::vector<uint8_t>& buffer) {
    Event event;
    // The frames used so far leave the buffer in one go at the end: a burst
    // of small frames costs one move of what follows them, not one each.
    std::size_t used = 0;
    for (;;) {
        const uint8_t* data = buffer.data() + used;
        const std::size_t size = buffer.size() - used;
        WebSocketUtils::FrameHeader header;
        if (!WebSocketUtils::decodeFrameHeader(data, size, header)) break;

        // Every limit is checked on the header alone, so an announced length
        // is refused before a byte of its payload is waited for.
        event.kind = faultIn(header);
        if (event.kind != Kind::NeedMore) break;
        if (size < header.size || size - header.size < header.payloadLength) break;
        used += header.size + static_cast<std::size_t>(header.payloadLength);

        switch (header.opcode) {
        case Opcode::Close:
            event.kind = Kind::Close;
            break;
        case Opcode::Ping:
            event.kind = Kind::Ping;
            WebSocketUtils::appendPayload(data, header, event.payload);
            break;
        case Opcode::Text:
        case Opcode::Binary:
            inMessage = true;
            binaryMessage = header.opcode == Opcode::Binary;
            messageLength = 0;
            message.clear();
            [[fallthrough]];
        case Opcode::Continuation:
            messageLength += header.payloadLength;
            if (binaryMessage) WebSocketUtils::appendPayload(data, header, message);
            if (header.fin) {
                inMessage = false;
                if (binaryMessage && !message.empty()) {
                    event.kind = Kind::Message;
                    event.payload = std::move(message);
                    message = {};
                }
            }
            break;
        default:
            break;
        }
        if (event.kind != Kind::NeedMore) break;
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
    return event;
}

MessageAssembler::Kind MessageAssembler::faultIn(const WebSocketUtils::FrameHeader& header) const {
    switch (header.opcode) {
    case Opcode::Close:
    case Opcode::Ping:
    case Opcode::Pong:
        if (!header.fin || header.payloadLength > WebSocketUtils::kMaxControlPayload) return Kind::ProtocolError;
        return Kind::NeedMore;
    case Opcode::Continuation:
        if (!inMessage) return Kind::ProtocolError;
        if (header.payloadLength > WebSocketUtils::kMaxFramePayload - messageLength) return Kind::TooBig;
        return Kind::NeedMore;
    case Opcode::Text:
    case Opcode::Binary:
        // A new message before the last one's final fragment.
        if (inMessage) return Kind::ProtocolError;
        if (header.payloadLength > WebSocketUtils::kMaxFramePayload) return Kind::TooBig;
        return Kind::NeedMore;
    default:
        // A reserved opcode: dropped by next, within the same bound as data.
        if (header.payloadLength > WebSocketUtils::kMaxFramePayload) return Kind::TooBig;
        return Kind::NeedMore;
    }
}

void MessageAssembler::clear() {
    inMessage = false;
    binaryMessage = false;
    messageLength = 0;
    message = {};
}
