#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The WebSocket byte work of the transport: the accept key (SHA-1 and
// Base64), the upgrade step, and the decoding and encoding of frames. Pure
// functions over byte buffers with no state besides base64_chars; any thread
// may call them. MessageAssembler builds whole messages out of the frames.
namespace WebSocketUtils {

// The frame opcodes (RFC 6455 section 5.2). A frame's four opcode bits may
// also hold a reserved value; an Opcode holds those too, under no name.
enum class Opcode : uint8_t {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

// The FIN bit of a frame's first byte: the last frame of its message.
inline constexpr uint8_t kFinBit = 0x80;

// The longest payload a control frame (close, ping, pong) may carry; a
// control frame is never fragmented either.
inline constexpr std::size_t kMaxControlPayload = 125;

// The 64 characters of the standard Base64 alphabet.
extern const std::string base64_chars;

// The Sec-WebSocket-Accept value for key: Base64 of the SHA-1 of the key
// followed by the protocol's GUID. Always 28 characters ending in "=".
std::string generateAcceptKey(const std::string& key);

// The SHA-1 compression function: mixes one 64-byte block into state.
void sha1_transform(uint32_t state[5], const uint8_t block[64]);

// Most bytes an upgrade request may take before it is given up.
inline constexpr std::size_t kMaxUpgradeRequest = 8 * 1024;
// Largest payload a client frame may announce, and largest message its
// fragments may add up to. A game packet never needs more than 32,770 bytes.
inline constexpr uint64_t kMaxFramePayload = 64 * 1024;

enum class UpgradeResult {
    Waiting,   // no complete request with a key yet; keep the bytes
    Answered,  // response holds the reply; the request is gone from buffer
    TooLarge,  // kMaxUpgradeRequest bytes went by without an answer
};

// Runs the upgrade step over everything received so far. The request ends at
// the first blank line; its key is the value of the first header line (after
// the request line) whose name is Sec-WebSocket-Key in any letter case,
// without the blanks and tabs around it. On Answered, response is the
// 129-byte reply and buffer keeps only the bytes that followed the request.
// A complete request without that header stays Waiting until the limit.
UpgradeResult upgradeStep(std::vector<uint8_t>& buffer, std::string& response);

enum class DecodeResult {
    Frame,     // one whole frame was read; consumed says how many bytes it took
    NeedMore,  // the frame at the front is not complete yet
    TooBig,    // the frame at the front announces more than kMaxFramePayload
};

// The fields of a frame's header. The reserved bits are not kept: no
// extension is ever negotiated, and they are ignored.
struct FrameHeader {
    bool fin = false;
    Opcode opcode = Opcode::Continuation;
    bool masked = false;
    uint64_t payloadLength = 0;  // as announced, in any of the three forms
    std::size_t size = 0;        // header bytes, masking key included: 2 to 14
};

// Reads the header of the frame at the front of data[0..size). Returns false
// while the bytes end before the length field does. On true every field is
// known, but the masking key (the last four of header.size bytes when
// masked) may not have arrived yet; the length is known as soon as it is
// there, so a caller can refuse it before anything more.
bool decodeFrameHeader(const uint8_t* data, std::size_t size, FrameHeader& header);

struct Frame {
    bool fin = false;
    Opcode opcode = Opcode::Continuation;
    std::vector<uint8_t> payload;  // unmasked
};

// Decodes the frame at the front of data[0..size). The buffer itself is
// left alone: the caller removes `consumed` bytes on Frame.
DecodeResult decodeFrame(const uint8_t* data, std::size_t size, Frame& frame, std::size_t& consumed);

// Appends the payload of the whole frame at data, whose header is header, to
// out, unmasked. data must hold header.size + header.payloadLength bytes.
void appendPayload(const uint8_t* data, const FrameHeader& header, std::vector<uint8_t>& out);

// Longest header of a server binary frame: 0x82, 127 and 64 length bits.
inline constexpr std::size_t kMaxBinaryFrameHeader = 10;

// Writes the header of a server binary frame (0x82, the shortest length form
// for payloadSize, unmasked) to header and returns its length, 2 to 10.
std::size_t binaryFrameHeader(uint64_t payloadSize, uint8_t header[kMaxBinaryFrameHeader]);

// A server binary frame (0x82, shortest length form, unmasked) around payload.
std::vector<uint8_t> encodeBinaryFrame(const std::vector<uint8_t>& payload);

// Most reason bytes a close frame carries: two of a control frame's payload
// bytes are the code.
inline constexpr std::size_t kMaxCloseReason = kMaxControlPayload - 2;

// A server close frame: 0x88, the payload length L (2 to 125) in one byte,
// the code high byte first, then the longest prefix of reason that is valid
// UTF-8 (shortest forms only, no surrogates, nothing above U+10FFFF) and at
// most kMaxCloseReason bytes long. A client may fail the connection over a
// longer control frame or a reason that is not UTF-8, so every close frame
// is cut to what a client must accept.
std::vector<uint8_t> encodeCloseFrame(uint16_t code, const std::string& reason);

// A server pong frame: 0x8A, the payload length in one byte, the payload.
// The payload is a ping's and so at most kMaxControlPayload bytes; anything
// beyond that is left out, so the frame is always a valid control frame.
std::vector<uint8_t> encodePongFrame(const std::vector<uint8_t>& payload);

}  // namespace WebSocketUtils
