#include "common/Packet.h"

#include <bit>

Packet::Packet(uint8_t id) : data{id}, readPos(0), id(id) {}

std::size_t Packet::remaining() const {
    // readPos is a public field; a position past the end must read as
    // nothing left rather than wrap around.
    return readPos < data.size() ? data.size() - static_cast<std::size_t>(readPos) : 0;
}

uint8_t Packet::readByte() {
    if (remaining() < 1) return 0;
    return data[readPos++];
}

int32_t Packet::readInt() {
    if (remaining() < 4) return 0;
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | data[readPos++];
    return static_cast<int32_t>(value);
}

// readInt's 0 for a short packet is the bit pattern of 0.0.
float Packet::readFloat() { return std::bit_cast<float>(readInt()); }

std::string Packet::readString() {
    if (remaining() < 2) return std::string();
    uint16_t raw = static_cast<uint16_t>((data[readPos] << 8) | data[readPos + 1]);
    readPos += 2;
    int16_t length = static_cast<int16_t>(raw);
    if (length <= 0) return std::string();
    std::size_t size = static_cast<std::size_t>(length);
    if (remaining() < size) return std::string();
    std::string text(reinterpret_cast<const char*>(data.data() + readPos), size);
    readPos += size;
    return text;
}

void Packet::writeByte(uint8_t value) { data.push_back(value); }

void Packet::writeShort(int value) {
    data.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
    data.push_back(static_cast<uint8_t>(value & 0xFF));
}

void Packet::writeInt(int32_t value) {
    uint32_t bits = static_cast<uint32_t>(value);
    for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<uint8_t>(bits >> shift));
}

void Packet::writeFloat(float value) { writeInt(std::bit_cast<int32_t>(value)); }

void Packet::writeString(const std::string& text) {
    // The length field has 16 bits; a longer text keeps its prefix so the
    // field and the bytes agree and the peer's reading stays in step.
    std::size_t size = text.size() < 0xFFFF ? text.size() : 0xFFFF;
    writeShort(static_cast<int>(size));
    writeBytes(reinterpret_cast<const uint8_t*>(text.data()), size);
}

void Packet::writeBytes(const std::vector<uint8_t>& bytes) { data.insert(data.end(), bytes.begin(), bytes.end()); }

void Packet::writeBytes(const uint8_t* bytes, std::size_t size) {
    if (size > 0) data.insert(data.end(), bytes, bytes + size);
}
