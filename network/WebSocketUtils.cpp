#include "network/WebSocketUtils.h"

#include <algorithm>
#include <string_view>

namespace WebSocketUtils {

const std::string base64_chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    "abcdefghijklmnopqrstuvwxyz"
    "0123456789+/";

namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kRequestEnd = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";
// The header's name with its colon, in lower case: names are matched
// without regard to case (RFC 7230 section 3.2), as some proxies lower-case
// them and nothing forbids any other spelling.
constexpr std::string_view kKeyHeader = "sec-websocket-key:";
constexpr std::string_view kResponseHead =
    "HTTP/1.1 101 Switching Protocols\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Accept: ";

uint32_t rotl(uint32_t value, int bits) { return (value << bits) | (value >> (32 - bits)); }

void putBigEndian32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// Digest of the bytes as FIPS 180-4 pads and blocks them.
void sha1(const std::string& message, uint8_t digest[20]) {
    uint32_t state[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    std::vector<uint8_t> bytes(message.begin(), message.end());
    const uint64_t bitLength = static_cast<uint64_t>(bytes.size()) * 8;
    bytes.push_back(0x80);
    while (bytes.size() % 64 != 56) bytes.push_back(0);
    for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(bitLength >> (8 * i)));
    for (std::size_t offset = 0; offset < bytes.size(); offset += 64) sha1_transform(state, &bytes[offset]);
    for (int i = 0; i < 5; ++i) putBigEndian32(digest + 4 * i, state[i]);
}

std::string base64(const uint8_t* data, std::size_t size) {
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    for (std::size_t i = 0; i < size; i += 3) {
        uint32_t group = static_cast<uint32_t>(data[i]) << 16;
        if (i + 1 < size) group |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (i + 2 < size) group |= data[i + 2];
        out += base64_chars[(group >> 18) & 63];
        out += base64_chars[(group >> 12) & 63];
        out += i + 1 < size ? base64_chars[(group >> 6) & 63] : '=';
        out += i + 2 < size ? base64_chars[group & 63] : '=';
    }
    return out;
}

std::size_t find(const std::vector<uint8_t>& buffer, std::string_view text, std::size_t from = 0) {
    if (from > buffer.size()) return std::string_view::npos;
    auto it = std::search(buffer.begin() + static_cast<std::ptrdiff_t>(from), buffer.end(), text.begin(), text.end());
    return it == buffer.end() ? std::string_view::npos : static_cast<std::size_t>(it - buffer.begin());
}

// ASCII only: header names are tokens, and a locale must not change them.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithIgnoringCase(std::string_view text, std::string_view lowerPrefix) {
    if (text.size() < lowerPrefix.size()) return false;
    for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
        if (lowerAscii(text[i]) != lowerPrefix[i]) return false;
    }
    return true;
}

// RFC 7230's optional white space: blanks and tabs.
bool isOws(char c) { return c == ' ' || c == '\t'; }

// The value of the first header line named Sec-WebSocket-Key in head (the
// request up to its blank line, without it), trimmed of optional white
// space; false when no header line has that name. The request line is not
// a header line, nor is a line that starts with white space (the obsolete
// folding of a long value), nor text within another header's value.
bool findKey(std::string_view head, std::string& key) {
    std::size_t lineStart = head.find(kLineEnd);
    while (lineStart != std::string_view::npos) {
        lineStart += kLineEnd.size();
        const std::size_t lineEnd = head.find(kLineEnd, lineStart);
        const std::string_view line =
            head.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - lineStart);
        if (startsWithIgnoringCase(line, kKeyHeader)) {
            std::string_view value = line.substr(kKeyHeader.size());
            while (!value.empty() && isOws(value.front())) value.remove_prefix(1);
            while (!value.empty() && isOws(value.back())) value.remove_suffix(1);
            key.assign(value);
            return true;
        }
        lineStart = lineEnd;
    }
    return false;
}

// Bytes in the UTF-8 sequence that starts at text[at], or 0 when no valid
// sequence starts there (RFC 3629: shortest form only, no surrogates, at
// most U+10FFFF).
std::size_t utf8SequenceLength(const std::string& text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length;
    uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong below U+10000
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    if (text.size() - at < length) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
    }
    return length;
}

// The longest valid UTF-8 prefix of reason that fits a close frame.
std::string closeReasonPrefix(const std::string& reason) {
    std::size_t end = 0;
    while (end < reason.size()) {
        const std::size_t length = utf8SequenceLength(reason, end);
        if (length == 0 || end + length > kMaxCloseReason) break;
        end += length;
    }
    return reason.substr(0, end);
}

}  // namespace

void sha1_transform(uint32_t state[5], const uint8_t block[64]) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
        w[i] = (static_cast<uint32_t>(block[4 * i]) << 24) | (static_cast<uint32_t>(block[4 * i + 1]) << 16) |
               (static_cast<uint32_t>(block[4 * i + 2]) << 8) | block[4 * i + 3];
    }
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        uint32_t next = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

std::string generateAcceptKey(const std::string& key) {
    uint8_t digest[20];
    sha1(key + std::string(kGuid), digest);
    return base64(digest, sizeof digest);
}

UpgradeResult upgradeStep(std::vector<uint8_t>& buffer, std::string& response) {
    const std::size_t end = find(buffer, kRequestEnd);
    // The request must end within the limit; while it waits for its key the
    // bytes after it count against the same limit, so a client can never
    // make a pending connection hold more than that.
    if (end != std::string_view::npos && end + kRequestEnd.size() > kMaxUpgradeRequest) return UpgradeResult::TooLarge;
    std::string key;
    // The head keeps the line end of its last line, so every line ends in one.
    if (end == std::string_view::npos ||
        !findKey(std::string_view(reinterpret_cast<const char*>(buffer.data()), end + kLineEnd.size()), key)) {
        return buffer.size() > kMaxUpgradeRequest ? UpgradeResult::TooLarge : UpgradeResult::Waiting;
    }

    response.assign(kResponseHead);
    response += generateAcceptKey(key);
    response += kRequestEnd;
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(end + kRequestEnd.size()));
    return UpgradeResult::Answered;
}

bool decodeFrameHeader(const uint8_t* data, std::size_t size, FrameHeader& header) {
    if (size < 2) return false;
    const uint8_t lengthCode = data[1] & 0x7F;
    std::size_t lengthEnd = 2;
    if (lengthCode == 126) lengthEnd += 2;
    if (lengthCode == 127) lengthEnd += 8;
    if (size < lengthEnd) return false;

    header.fin = (data[0] & kFinBit) != 0;
    header.opcode = static_cast<Opcode>(data[0] & 0x0F);
    header.masked = (data[1] & 0x80) != 0;
    header.payloadLength = lengthCode;
    if (lengthCode == 126) {
        header.payloadLength = (static_cast<uint64_t>(data[2]) << 8) | data[3];
    } else if (lengthCode == 127) {
        header.payloadLength = 0;
        for (int i = 0; i < 8; ++i) header.payloadLength = (header.payloadLength << 8) | data[2 + i];
    }
    header.size = lengthEnd + (header.masked ? 4 : 0);
    return true;
}

void appendPayload(const uint8_t* data, const FrameHeader& header, std::vector<uint8_t>& out) {
    const uint8_t* payload = data + header.size;
    const std::size_t length = static_cast<std::size_t>(header.payloadLength);
    const std::size_t at = out.size();
    out.insert(out.end(), payload, payload + length);
    if (header.masked) {
        const uint8_t* mask = payload - 4;
        for (std::size_t i = 0; i < length; ++i) out[at + i] ^= mask[i % 4];
    }
}

DecodeResult decodeFrame(const uint8_t* data, std::size_t size, Frame& frame, std::size_t& consumed) {
    FrameHeader header;
    if (!decodeFrameHeader(data, size, header)) return DecodeResult::NeedMore;
    // Refused as soon as the length is known, before any payload is kept;
    // this also covers 64-bit lengths with the top bit set.
    if (header.payloadLength > kMaxFramePayload) return DecodeResult::TooBig;
    if (size < header.size || size - header.size < header.payloadLength) return DecodeResult::NeedMore;

    frame.fin = header.fin;
    frame.opcode = header.opcode;
    frame.payload.clear();
    appendPayload(data, header, frame.payload);
    consumed = header.size + static_cast<std::size_t>(header.payloadLength);
    return DecodeResult::Frame;
}

std::size_t binaryFrameHeader(uint64_t payloadSize, uint8_t header[kMaxBinaryFrameHeader]) {
    header[0] = kFinBit | static_cast<uint8_t>(Opcode::Binary);
    if (payloadSize <= 125) {
        header[1] = static_cast<uint8_t>(payloadSize);
        return 2;
    }
    if (payloadSize <= 65535) {
        header[1] = 126;
        header[2] = static_cast<uint8_t>(payloadSize >> 8);
        header[3] = static_cast<uint8_t>(payloadSize);
        return 4;
    }
    header[1] = 127;
    for (int i = 0; i < 8; ++i) header[2 + i] = static_cast<uint8_t>(payloadSize >> (56 - 8 * i));
    return kMaxBinaryFrameHeader;
}

std::vector<uint8_t> encodeBinaryFrame(const std::vector<uint8_t>& payload) {
    uint8_t header[kMaxBinaryFrameHeader];
    const std::size_t headerSize = binaryFrameHeader(payload.size(), header);
    std::vector<uint8_t> frame;
    frame.reserve(headerSize + payload.size());
    frame.insert(frame.end(), header, header + headerSize);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

std::vector<uint8_t> encodeCloseFrame(uint16_t code, const std::string& reason) {
    const std::string kept = closeReasonPrefix(reason);
    std::vector<uint8_t> frame(4 + kept.size());
    frame[0] = kFinBit | static_cast<uint8_t>(Opcode::Close);
    frame[1] = static_cast<uint8_t>(kept.size() + 2);
    frame[2] = static_cast<uint8_t>(code >> 8);
    frame[3] = static_cast<uint8_t>(code);
    std::copy(kept.begin(), kept.end(), frame.begin() + 4);
    return frame;
}

std::vector<uint8_t> encodePongFrame(const std::vector<uint8_t>& payload) {
    const std::size_t length = std::min(payload.size(), kMaxControlPayload);
    std::vector<uint8_t> frame(2 + length);
    frame[0] = kFinBit | static_cast<uint8_t>(Opcode::Pong);
    frame[1] = static_cast<uint8_t>(length);
    std::copy(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(length), frame.begin() + 2);
    return frame;
}

}  // namespace WebSocketUtils
