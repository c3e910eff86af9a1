// Feeds arbitrary client bytes through the upgrade step and the message
// assembler the way the transport does, and checks what must hold for any
// input: the answer is the 129-byte response, nothing is buffered or held
// past the limits, each message survives a round trip through the encoder,
// and each ping's pong carries its payload.
//
// Input: the first byte picks the size of the pieces the bytes arrive in
// (0 = the transport's 4096), the rest are the bytes a client sends.
#include "network/MessageAssembler.h"
#include "network/WebSocketUtils.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "websocket fuzz check failed: %s\n", what);
        std::abort();
    }
}

constexpr std::size_t kLargestHeader = 14;

// wire decodes as one whole final frame of opcode that carries payload.
void checkDecodesAs(const std::vector<uint8_t>& wire, WebSocketUtils::Opcode opcode,
                    const std::vector<uint8_t>& payload, const char* what) {
    using namespace WebSocketUtils;
    Frame again;
    std::size_t consumed = 0;
    check(decodeFrame(wire.data(), wire.size(), again, consumed) == DecodeResult::Frame && consumed == wire.size() &&
              again.fin && again.opcode == opcode && again.payload == payload,
          what);
}

void checkRoundTrip(const std::vector<uint8_t>& payload) {
    using namespace WebSocketUtils;
    checkDecodesAs(encodeBinaryFrame(payload), Opcode::Binary, payload, "binary round trip");

    // The payload as a close reason: the code comes back with a prefix of
    // the reason that fits a control frame, and a short ASCII reason whole.
    std::string reason(payload.begin(), payload.end());
    std::vector<uint8_t> close = encodeCloseFrame(1000, reason);
    Frame again;
    std::size_t consumed = 0;
    check(decodeFrame(close.data(), close.size(), again, consumed) == DecodeResult::Frame, "close frame decodes");
    check(consumed == close.size() && again.fin && again.opcode == Opcode::Close && again.payload.size() >= 2 &&
              again.payload[0] == 0x03 && again.payload[1] == 0xE8,
          "close frame carries the code");
    const std::size_t kept = again.payload.size() - 2;
    check(kept <= kMaxCloseReason && kept <= reason.size() &&
              std::equal(again.payload.begin() + 2, again.payload.end(), payload.begin()),
          "close reason is a prefix that fits a control frame");
    const bool shortAscii = reason.size() <= kMaxCloseReason &&
                            std::all_of(reason.begin(), reason.end(), [](char c) { return (c & 0x80) == 0; });
    check(!shortAscii || kept == reason.size(), "a short ASCII reason goes out whole");
}

void checkPong(const std::vector<uint8_t>& ping) {
    using namespace WebSocketUtils;
    check(ping.size() <= kMaxControlPayload, "a ping is a control frame's size");
    checkDecodesAs(encodePongFrame(ping), Opcode::Pong, ping, "the pong carries the ping's payload");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace WebSocketUtils;
    if (size == 0) return 0;
    const std::size_t piece = data[0] == 0 ? 4096 : data[0];
    ++data;
    --size;

    std::vector<uint8_t> buffer;
    MessageAssembler assembler;
    bool open = false;
    for (std::size_t offset = 0; offset < size; offset += piece) {
        const std::size_t n = size - offset < piece ? size - offset : piece;
        buffer.insert(buffer.end(), data + offset, data + offset + n);

        if (!open) {
            std::string response;
            UpgradeResult result = upgradeStep(buffer, response);
            if (result == UpgradeResult::TooLarge) return 0;
            if (result == UpgradeResult::Waiting) {
                check(buffer.size() <= kMaxUpgradeRequest, "a waiting request stays within its limit");
                continue;
            }
            check(response.size() == 129, "response is 129 bytes");
            check(response.compare(0, 34, "HTTP/1.1 101 Switching Protocols\r\n") == 0, "status line");
            check(response.compare(response.size() - 5, 5, "=\r\n\r\n") == 0, "accept key ends the response");
            open = true;
            // Bytes that came with the request are decoded at once.
        }

        for (;;) {
            const std::size_t before = buffer.size();
            std::size_t start = 0;
            MessageAssembler::Event event = assembler.next(buffer, start);
            check(start <= before, "the assembler only takes bytes it has");
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
            check(assembler.heldBytes() <= kMaxFramePayload, "a message held stays within its limit");
            switch (event.kind) {
            case MessageAssembler::Kind::NeedMore:
                check(buffer.size() < kLargestHeader + kMaxFramePayload, "an unfinished frame stays within its limit");
                break;
            case MessageAssembler::Kind::Message:
                check(!event.payload.empty() && event.payload.size() <= kMaxFramePayload, "payload within the limit");
                check(buffer.size() < before, "a message uses its frames");
                checkRoundTrip(event.payload);
                continue;
            case MessageAssembler::Kind::Ping:
                check(buffer.size() < before, "a ping uses its frame");
                checkPong(event.payload);
                continue;
            case MessageAssembler::Kind::Close:
            case MessageAssembler::Kind::ProtocolError:
            case MessageAssembler::Kind::TooBig:
                return 0;
            }
            break;
        }
    }
    return 0;
}
