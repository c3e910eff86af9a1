#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One message of the game protocol: the whole byte array, packet id first,
// with a read position. Numbers are big-endian; a text is a 16-bit length
// and that many bytes.
//
// A plain value type used by one thread at a time; whoever builds one owns
// it. Readers never fail: past the end they yield 0, 0.0 or "" and leave
// readPos where it was (see each reader).
struct Packet {
    std::vector<uint8_t> data;  // the whole message, id first
    uint64_t readPos = 0;       // index in data of the next byte a reader takes
    uint8_t id = 0;             // always data[0] once data is filled

    // An empty record; the transport fills data, readPos (1) and id for a
    // received message.
    Packet() = default;
    // A record for sending: data is the single byte id, readPos 0.
    explicit Packet(uint8_t id);

    // The next byte; 0 with nothing remaining (readPos stays).
    uint8_t readByte();
    // The next four bytes as a signed 32-bit number; 0 with fewer than four
    // remaining (readPos stays).
    int32_t readInt();
    // The next four bytes as the bit pattern of a float, moved unchanged
    // (not-a-number payloads included); 0.0 with fewer than four remaining
    // (readPos stays).
    float readFloat();
    // A signed 16-bit length L and L bytes. With fewer than two bytes
    // remaining: "" and nothing consumed. With L <= 0 (raw 0 or
    // 0x8000..0xFFFF) or fewer than L bytes after the length: "", with only
    // the length consumed. So a received text has at most 32767 bytes.
    std::string readString();

    // Writers append to data and leave readPos alone.
    void writeByte(uint8_t value);
    // The low 16 bits of value, high byte first.
    void writeShort(int value);
    void writeInt(int32_t value);
    // The float's bit pattern, high byte first.
    void writeFloat(float value);
    // The length in bytes as 16 bits, then the bytes. A text longer than
    // 65535 bytes has no encoding of its own: its first 65535 bytes are
    // written, so the length field always matches the bytes that follow.
    void writeString(const std::string& text);
    // The bytes as they are, with no length in front.
    void writeBytes(const std::vector<uint8_t>& bytes);
    void writeBytes(const uint8_t* bytes, std::size_t size);

private:
    std::size_t remaining() const;
};
