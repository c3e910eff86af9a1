#include "network/MessageAssembler.h"

using WebSocketUtils::Opcode;

MessageAssembler::Event MessageAssembler::next(const std::vector<uint8_t>& buffer, std::size_t& start) {
    Event event;
    for (;;) {
        const uint8_t* data = buffer.data() + start;
        const std::size_t size = buffer.size() - start;
        WebSocketUtils::FrameHeader header;
        if (!WebSocketUtils::decodeFrameHeader(data, size, header)) break;

        // Every limit is checked on the header alone, so an announced length
        // is refused before a byte of its payload is waited for.
        const Kind fault = faultIn(header);
        if (fault != Kind::NeedMore) {
            // The ping already taken is answered; the fault shows next time.
            if (event.kind == Kind::NeedMore) event.kind = fault;
            break;
        }
        if (size < header.size || size - header.size < header.payloadLength) break;
        // A ping taken waits only for more pings: anything else is the next
        // event's.
        if (event.kind == Kind::Ping && header.opcode != Opcode::Ping) break;
        start += header.size + static_cast<std::size_t>(header.payloadLength);

        switch (header.opcode) {
        case Opcode::Close:
            event.kind = Kind::Close;
            break;
        case Opcode::Ping:
            event.kind = Kind::Ping;
            event.payload.clear();
            WebSocketUtils::appendPayload(data, header, event.payload);
            // Go on: a ping right behind this one replaces it.
            continue;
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
