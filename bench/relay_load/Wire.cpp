/*
 * Builds and reads the bytes a client exchanges with the server. FrameReader::beginPayload decodes
 * a header that feed has gathered in full, and appendFrame writes the client's masked frames with
 * the shortest length form. The put and get helpers and the packet builders lay out fields
 * big-endian. The parsing helpers at the end read only the bytes FrameReader kept, so they check
 * sizes before they index.
 */
#include "bench/relay_load/Wire.h"

#include "bench/relay_load/Text.h"

namespace relay_load {

void FrameReader::beginPayload() {
    // feed calls this only once headerNeed bytes are in header. Lengths up to 125 sit in the
    // second byte, 126 means two more bytes and 127 means eight; header[1] 0xFE with 0x01 0x00
    // next gives length 256, masked, with the mask at bytes 4 to 7.
    const uint8_t shortLength = header[1] & 0x7F;
    std::size_t at = 2;
    length = shortLength;
    if (shortLength == 126) {
        length = (uint64_t{header[2]} << 8) | header[3];
        at = 4;
    } else if (shortLength == 127) {
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | header[2 + i];
        at = 10;
    }
    masked = (header[1] & 0x80) != 0;
    if (masked) std::memcpy(mask, header + at, 4);
    opcode = header[0] & 0x0F;
    remaining = length;
    // Never more than 256 bytes are kept, however long the payload.
    keepLimit = static_cast<std::size_t>(std::min<uint64_t>(length, kKeep));
    kept.clear();
    inPayload = true;
    // Resets the header state so the next bytes are read as the two fixed bytes of the next frame.
    headerHave = 0;
    headerNeed = 2;
}

void appendFrame(std::vector<uint8_t>& out, const std::vector<uint8_t>& payload, uint32_t mask, uint8_t opcode) {
    // The 32-bit mask is split big-endian into the four bytes that follow the length.
    const uint8_t maskBytes[4] = {static_cast<uint8_t>(mask >> 24), static_cast<uint8_t>(mask >> 16),
                                  static_cast<uint8_t>(mask >> 8), static_cast<uint8_t>(mask)};
    const uint64_t size = payload.size();
    // The top bit marks every frame final, so each payload goes out as one unfragmented frame;
    // 0x80 in each length byte marks it masked.
    out.push_back(0x80 | opcode);
    // A 200-byte payload takes the 126 form: 0xFE, then 0x00 0xC8.
    if (size < 126) {
        out.push_back(static_cast<uint8_t>(0x80 | size));
    } else if (size <= 0xFFFF) {
        out.push_back(0x80 | 126);
        out.push_back(static_cast<uint8_t>(size >> 8));
        out.push_back(static_cast<uint8_t>(size));
    } else {
        out.push_back(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(size >> shift));
    }
    out.insert(out.end(), maskBytes, maskBytes + 4);
    // Each payload byte is XORed with mask byte i % 4.
    for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(payload[i] ^ maskBytes[i % 4]);
}

void putFloat(std::vector<uint8_t>& out, float value) {
    uint32_t bits;
    // memcpy reinterprets the float's bits without breaking aliasing rules; they are then written
    // big-endian.
    std::memcpy(&bits, &value, sizeof bits);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(bits >> shift));
}

void putString(std::vector<uint8_t>& out, const std::string& text) {
    // A two-byte big-endian length, then the bytes with no terminator; "" writes 0x00 0x00.
    out.push_back(static_cast<uint8_t>(text.size() >> 8));
    out.push_back(static_cast<uint8_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

float getFloat(const uint8_t* at) {
    const uint32_t bits = (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

int getInt(const uint8_t* at) {
    // The bits are reinterpreted as signed, so FF FF FF FF reads as -1 on two's-complement
    // platforms.
    return static_cast<int>((uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3]);
}

std::vector<uint8_t> positionPacket(float x, float y, float z, float yaw, float pitch) {
    // The id and two zero bytes, then five 4-byte floats: 3 + 20 = 23 bytes, which is
    // kPositionSize.
    std::vector<uint8_t> packet = {kPosition, 0, 0};
    for (float value : {x, y, z, yaw, pitch}) putFloat(packet, value);
    return packet;
}

std::vector<uint8_t> loginPacket(const std::string& name) {
    // The id and protocol version, then the name and an empty key, each with its two-byte length.
    std::vector<uint8_t> login = {kLogin, kProtocolVersion};
    putString(login, name);
    putString(login, "");
    return login;
}

std::vector<uint8_t> chatPacket(const std::string& text) {
    std::vector<uint8_t> chat = {kChat};
    putString(chat, text);
    return chat;
}

std::vector<uint8_t> blockChangePacket(int x, int y, int z, uint8_t tile, uint8_t mode) {
    std::vector<uint8_t> packet = {kBlockChange};
    for (int value : {x, y, z}) {
        // Each coordinate is four big-endian bytes, so the packet is 1 + 12 + 2 = 15 bytes.
        for (int shift = 24; shift >= 0; shift -= 8) packet.push_back(static_cast<uint8_t>(value >> shift));
    }
    packet.push_back(tile);
    packet.push_back(mode);
    return packet;
}

std::string upgradeRequest(const std::string& host) {
    // The key is fixed; consume checks only the status line of the answer, not its headers.
    return "GET / HTTP/1.1\r\nHost: " + host +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

std::string closeText(const std::vector<uint8_t>& payload) {
    // The code is the first two bytes big-endian: 03 F0 'b' 'y' 'e' reads 1008 "bye"; exactly two
    // bytes give an empty reason, and fewer than two give -1.
    const int code = payload.size() >= 2 ? (payload[0] << 8) | payload[1] : -1;
    const std::string reason = payload.size() > 2 ? std::string(payload.begin() + 2, payload.end()) : "";
    return format("closed by the server: %d \"%s\"", code, reason.c_str());
}

bool levelDataFits(uint64_t length, const std::vector<uint8_t>& payload) {
    if (length < kLevelHeaderSize || payload.size() < kLevelHeaderSize) return false;
    // Bytes 7 to 10 hold the compressed size big-endian, and the whole packet must be exactly 11
    // bytes longer: a length of 1011 needs 1000. Only the kept bytes exist, so beyond the header
    // only the first two gzip bytes are checked.
    const uint64_t compressed = (uint64_t{payload[7]} << 24) | (uint64_t{payload[8]} << 16) |
                                (uint64_t{payload[9]} << 8) | payload[10];
    // The gzip stream starts with its magic bytes.
    return compressed + kLevelHeaderSize == length && compressed >= 2 && payload.size() >= 13 &&
           payload[11] == 0x1F && payload[12] == 0x8B;
}

LevelExtents levelExtentsOf(const std::vector<uint8_t>& payload) {
    // Three 16-bit big-endian extents from bytes 1 to 6; onPacket calls this only after
    // levelDataFits has ensured at least 13 bytes.
    return {(payload[1] << 8) | payload[2], (payload[3] << 8) | payload[4], (payload[5] << 8) | payload[6]};
}

std::string_view chatTextOf(const std::vector<uint8_t>& payload) {
    // Skips the id and the two-byte length; the kept bytes can stop before the text does, so the
    // view may be shorter than its length prefix says.
    if (payload.size() < 3) return {};
    return std::string_view(reinterpret_cast<const char*>(payload.data() + 3), payload.size() - 3);
}

}  // namespace relay_load
