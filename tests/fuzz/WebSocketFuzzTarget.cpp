// Feeds arbitrary client bytes through the upgrade step and the frame decoder
// the way the transport does, and checks what must hold for any input: the
// answer is the 129-byte response, nothing is buffered past the limits, and
// each decoded frame survives a round trip through the encoder.
//
// Input: the first byte picks the size of the pieces the bytes arrive in
// (0 = the transport's 4096), the rest are the bytes a client sends.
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

void checkRoundTrip(const WebSocketUtils::Frame& frame) {
    using namespace WebSocketUtils;
    std::vector<uint8_t> encoded = encodeBinaryFrame(frame.payload);
    Frame again;
    std::size_t consumed = 0;
    check(decodeFrame(encoded.data(), encoded.size(), again, consumed) == DecodeResult::Frame, "binary frame decodes");
    check(consumed == encoded.size() && again.opcode == Opcode::Binary && again.payload == frame.payload, "binary round trip");

    // The payload as a close reason: the code comes back with a prefix of
    // the reason that fits a control frame, and a short ASCII reason whole.
    std::string reason(frame.payload.begin(), frame.payload.end());
    std::vector<uint8_t> close = encodeCloseFrame(1000, reason);
    check(decodeFrame(close.data(), close.size(), again, consumed) == DecodeResult::Frame, "close frame decodes");
    check(consumed == close.size() && again.opcode == Opcode::Close && again.payload.size() >= 2 && again.payload[0] == 0x03 &&
              again.payload[1] == 0xE8,
          "close frame carries the code");
    const std::size_t kept = again.payload.size() - 2;
    check(kept <= kMaxCloseReason && kept <= reason.size() &&
              std::equal(again.payload.begin() + 2, again.payload.end(), frame.payload.begin()),
          "close reason is a prefix that fits a control frame");
    const bool shortAscii = reason.size() <= kMaxCloseReason &&
                            std::all_of(reason.begin(), reason.end(), [](char c) { return (c & 0x80) == 0; });
    check(!shortAscii || kept == reason.size(), "a short ASCII reason goes out whole");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace WebSocketUtils;
    if (size == 0) return 0;
    const std::size_t piece = data[0] == 0 ? 4096 : data[0];
    ++data;
    --size;

    std::vector<uint8_t> buffer;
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
            continue;  // bytes after the request wait for the next piece
        }

        for (;;) {
            Frame frame;
            std::size_t consumed = 0;
            DecodeResult result = decodeFrame(buffer.data(), buffer.size(), frame, consumed);
            if (result == DecodeResult::TooBig) return 0;
            if (result == DecodeResult::NeedMore) {
                check(buffer.size() < kLargestHeader + kMaxFramePayload, "an unfinished frame stays within its limit");
                break;
            }
            check(consumed >= 2 && consumed <= buffer.size(), "consumed lies within the buffer");
            check(frame.payload.size() <= kMaxFramePayload, "payload within the limit");
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
            checkRoundTrip(frame);
            if (frame.opcode == Opcode::Close) return 0;
        }
    }
    return 0;
}
