/*
 * Tests that Packet's readers take big-endian fields from the read position, and that a read with
 * too few bytes left returns zero or an empty string without moving. Also tests that writers
 * append big-endian fields after the id byte, and that each Protocol builder lays out its packet
 * byte for byte. The helper received builds a packet the way the transport hands one over. The
 * helper hex turns bytes into text, so a failed comparison prints the differing bytes.
 */
#include "common/Packet.h"
#include "common/Protocol.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A packet as the transport hands it over: the whole payload, read
// position just after the id.
Packet received(const Bytes& payload) {
    // Starting readPos at 1 skips the id byte, so the first read takes the first field. An empty
    // payload gets id 0, and every read on it finds nothing.
    Packet packet;
    packet.data = payload;
    packet.readPos = 1;
    packet.id = payload.empty() ? 0 : payload[0];
    return packet;
}

// Each byte becomes two uppercase digits, separated by spaces: {0x0A, 0xFF} gives "0A FF".
std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// a is taken by value, so the caller's vector is left alone and the extended copy is returned.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A packet made for sending holds just the id byte with readPos 0, so every writer appends after
// the id.
TEST(PacketTest, ConstructorForSendingHoldsOnlyTheId) {
    Packet packet(Protocol::CHAT_MESSAGE);
    EXPECT_EQ(packet.data, Bytes{0x30});
    EXPECT_EQ(packet.readPos, 0u);
    EXPECT_EQ(packet.id, 0x30);
}

// A read that lacks bytes returns 0 and leaves readPos where it was, so later, smaller reads still
// get the remaining bytes. For "x only and two bytes", x takes 7F FF FF FF and moves to 5. y and z
// fail with two bytes left, and tile and mode then read 9 and 9.
TEST(PacketTest, BlockChangeFieldsOfShortPackets) {
    static const struct {
        const char* name;
        Bytes payload;
        int32_t x, y, z;
        uint8_t tile, mode;
    } cases[] = {
        {"full 15 bytes", {0x02, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 1, 0, 5, 1}, 1, -2, 256, 5, 1},
        // A failed readInt does not advance, so the two bytes become tile and mode.
        {"3 bytes", {0x02, 0x05, 0x01}, 0, 0, 0, 5, 1},
        {"14 bytes, no mode", {0x02, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 7}, 1, 2, 3, 7, 0},
        {"x only and two bytes", {0x02, 0x7F, 0xFF, 0xFF, 0xFF, 9, 9}, INT32_MAX, 0, 0, 9, 9},
        {"id alone", {0x02}, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        Packet packet = received(c.payload);
        int32_t x = packet.readInt();
        int32_t y = packet.readInt();
        int32_t z = packet.readInt();
        uint8_t tile = packet.readByte();
        uint8_t mode = packet.readByte();
        EXPECT_EQ(x, c.x) << c.name;
        EXPECT_EQ(y, c.y) << c.name;
        EXPECT_EQ(z, c.z) << c.name;
        EXPECT_EQ(tile, c.tile) << c.name;
        EXPECT_EQ(mode, c.mode) << c.name;
        // In every case the reads end exactly at the payload's end: nothing is left unread and
        // nothing is read past it.
        EXPECT_EQ(packet.readPos, c.payload.size()) << c.name;
    }
}

// The 11 bytes hold the id, two bytes and two floats (3F800000 is 1.0, C2280000 is -42.0), so the
// last three reads fail.
TEST(PacketTest, PositionOfElevenBytesReadsXAndY) {
    Packet packet = received({0x01, 0xAA, 0xBB, 0x3F, 0x80, 0, 0, 0xC2, 0x28, 0, 0});
    packet.readByte();
    packet.readByte();
    EXPECT_EQ(packet.readFloat(), 1.0f);
    EXPECT_EQ(packet.readFloat(), -42.0f);
    // Comparing bits, not float values, tells a failed read's +0.0 apart from -0.0, which
    // EXPECT_EQ on floats would accept as equal.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(std::bit_cast<uint32_t>(packet.readFloat()), 0u);
    EXPECT_EQ(packet.readPos, 11u);
}

// The expected readPos counts the id. A 2-byte length with too few bytes behind it yields "" but
// still consumes the length, as in "length 10, 4 bytes" ending at 3. A lone length byte consumes
// nothing.
TEST(PacketTest, ReadStringFromLengthAndBytes) {
    static const struct {
        const char* name;
        Bytes fields;  // after the id
        std::string text;
        uint64_t readPos;
    } cases[] = {
        {"abc", {0, 3, 'a', 'b', 'c', '!'}, "abc", 6},
        {"embedded zero", {0, 3, 'a', 0, 'b'}, std::string("a\0b", 3), 6},
        {"length 0", {0, 0, 'x'}, "", 3},
        {"length 0x8000", {0x80, 0x00, 'x'}, "", 3},
        {"length 0xFFFF", {0xFF, 0xFF, 'x', 'y'}, "", 3},
        {"length 10, 4 bytes", {0, 10, 'a', 'b', 'c', 'd'}, "", 3},
        {"one byte only", {0x00}, "", 1},
        {"nothing", {}, "", 1},
    };
    for (const auto& c : cases) {
        Packet packet = received(concat({Protocol::CHAT}, c.fields));
        EXPECT_EQ(packet.readString(), c.text) << c.name;
        EXPECT_EQ(packet.readPos, c.readPos) << c.name;
    }

    // A length of 0x7FFF with all its bytes present comes back whole.
    std::string longest(32767, 'q');
    Packet packet = received(concat({Protocol::CHAT, 0x7F, 0xFF}, Bytes(longest.begin(), longest.end())));
    EXPECT_EQ(packet.readString(), longest);
}

// A login holding only its id reads as version 0 and two empty strings, and readPos stays on 1.
TEST(PacketTest, LoginOfIdAloneIsVersionZeroAndEmptyTexts) {
    Packet packet = received({Protocol::LOGIN});
    EXPECT_EQ(packet.readByte(), 0);
    EXPECT_EQ(packet.readString(), "");
    EXPECT_EQ(packet.readString(), "");
    EXPECT_EQ(packet.readPos, 1u);
}

// A readPos past the data is treated as no bytes left: every read returns zero or empty and the
// position stays at 10.
TEST(PacketTest, ReadPositionPastTheEndReadsNothing) {
    Packet packet = received({0x02, 1, 2});
    packet.readPos = 10;
    EXPECT_EQ(packet.readByte(), 0);
    EXPECT_EQ(packet.readInt(), 0);
    EXPECT_EQ(packet.readString(), "");
    EXPECT_EQ(packet.readPos, 10u);
}

// writeShort keeps the low 16 bits, so 0x12345 becomes 23 45. writeString puts a 2-byte length
// before the bytes and counts embedded zeros. writeBytes adds no length.
TEST(PacketTest, WritersAppendBigEndian) {
    static const struct {
        const char* name;
        void (*write)(Packet&);
        Bytes fields;
    } cases[] = {
        {"byte", [](Packet& p) { p.writeByte(0xAB); }, {0xAB}},
        {"short keeps the low 16 bits", [](Packet& p) { p.writeShort(0x12345); }, {0x23, 0x45}},
        {"short of -1", [](Packet& p) { p.writeShort(-1); }, {0xFF, 0xFF}},
        {"int", [](Packet& p) { p.writeInt(0x01020304); }, {1, 2, 3, 4}},
        {"negative int", [](Packet& p) { p.writeInt(-2); }, {0xFF, 0xFF, 0xFF, 0xFE}},
        {"float", [](Packet& p) { p.writeFloat(1.0f); }, {0x3F, 0x80, 0, 0}},
        {"negative zero", [](Packet& p) { p.writeFloat(-0.0f); }, {0x80, 0, 0, 0}},
        {"string", [](Packet& p) { p.writeString("&eHi"); }, {0, 4, '&', 'e', 'H', 'i'}},
        {"empty string", [](Packet& p) { p.writeString(""); }, {0, 0}},
        {"string with zero byte", [](Packet& p) { p.writeString(std::string("a\0", 2)); }, {0, 2, 'a', 0}},
        {"bytes without length", [](Packet& p) { p.writeBytes(Bytes{9, 8, 7}); }, {9, 8, 7}},
        {"no bytes", [](Packet& p) { p.writeBytes(Bytes{}); }, {}},
    };
    for (const auto& c : cases) {
        Packet packet(0x42);
        c.write(packet);
        EXPECT_EQ(hex(packet.data), hex(concat({0x42}, c.fields))) << c.name;
        // Writing never moves readPos.
        EXPECT_EQ(packet.readPos, 0u) << c.name;
    }
}

// Text longer than 65535 bytes is cut to its first 65535 bytes, under a length of FF FF. Exactly
// 65535 bytes goes out the same way, whole.
TEST(PacketTest, WriteStringOfOverlongTextWritesItsFirst65535Bytes) {
    for (size_t length : {size_t{65535}, size_t{65536}, size_t{100000}}) {
        std::string text(length, 'a');
        // The letters cycle a to z, so a copy taken from the wrong offset would not match the
        // expected prefix.
        for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
        Packet packet(Protocol::CHAT_MESSAGE);
        packet.writeString(text);
        ASSERT_EQ(packet.data.size(), 3u + 65535u) << "length " << length;
        EXPECT_EQ(packet.data[1], 0xFF);
        EXPECT_EQ(packet.data[2], 0xFF);
        EXPECT_EQ(std::string(packet.data.begin() + 3, packet.data.end()), text.substr(0, 65535));
    }
}

TEST(PacketTest, FloatsTravelBitForBit) {
    // Signalling and quiet not-a-number values with payloads, an infinity and
    // a denormal must come out with exactly the bits that went in.
    for (uint32_t bits : {0x7FA00001u, 0xFFC12345u, 0x7F800001u, 0xFF800000u, 0x00000001u}) {
        Bytes fields = {uint8_t(bits >> 24), uint8_t(bits >> 16), uint8_t(bits >> 8), uint8_t(bits)};
        // The position packet is the id, two bytes, then five floats that all carry the same bits.
        Packet in = received(concat({Protocol::POSITION, 0, 0}, concat(fields, concat(fields, concat(fields, concat(fields, fields))))));
        in.readByte();
        in.readByte();
        float x = in.readFloat(), y = in.readFloat(), z = in.readFloat(), yaw = in.readFloat(),
              pitch = in.readFloat();
        EXPECT_EQ(std::bit_cast<uint32_t>(x), bits);
        Packet out = Protocol::buildPlayerPosition(5, Protocol::POSITION_RELAY, x, y, z, yaw, pitch);
        // The player position packet is laid out as its id, player 5, the mode byte (2, with the
        // teleport case below giving 1), then the five floats unchanged.
        Bytes expected = {Protocol::PLAYER_POSITION, 5, 2};
        for (int i = 0; i < 5; ++i) expected = concat(expected, fields);
        EXPECT_EQ(hex(out.data), hex(expected)) << std::hex << bits;
    }
}

// In block update, z = 70000 goes out as the int 00 01 11 70, and tile 300 keeps its low byte 2C.
// In spawn position, y = 70000 keeps its low 16 bits 11 70, while x, z and 90 go out as ints.
// Level data is three shorts, then the stream's length as an int, then the stream itself.
TEST(ProtocolTest, BuildersLayOutEveryServerPacket) {
    static const struct {
        const char* name;
        Packet (*build)();
        Bytes bytes;
    } cases[] = {
        {"server info, name A, empty motd", [] { return Protocol::buildServerInfo("A", ""); },
         {0x11, 0x04, 0x00, 0x01, 0x41, 0x00, 0x00}},
        {"login accepted", [] { return Protocol::buildLoginAccepted(3, "Bob"); }, {0x10, 3, 0, 3, 'B', 'o', 'b'}},
        {"level data", [] { return Protocol::buildLevelData(512, 512, 64, {0x1F, 0x8B, 0x08}); },
         {0x12, 0x02, 0x00, 0x02, 0x00, 0x00, 0x40, 0, 0, 0, 3, 0x1F, 0x8B, 0x08}},
        {"level data of an empty stream", [] { return Protocol::buildLevelData(1, 2, 3, {}); },
         {0x12, 0, 1, 0, 2, 0, 3, 0, 0, 0, 0}},
        {"block update, tile id as its low byte", [] { return Protocol::buildBlockUpdate(1, -1, 70000, 300); },
         {0x17, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 1, 0x11, 0x70, 0x2C}},
        {"add player", [] { return Protocol::buildAddPlayer(127, "Al", 1.0f, 2.0f, -1.0f, 0.0f, 0.5f); },
         {0x20, 127, 0, 2, 'A', 'l', 0x3F, 0x80, 0, 0, 0x40, 0, 0, 0, 0xBF, 0x80, 0, 0, 0, 0, 0, 0, 0x3F, 0, 0,
          0}},
        {"teleport", [] { return Protocol::buildPlayerPosition(0, Protocol::POSITION_TELEPORT, 0, 0, 0, 0, 2.0f); },
         {0x21, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0}},
        {"remove player", [] { return Protocol::buildRemovePlayer(42); }, {0x22, 42}},
        {"spawn position, y as its low 16 bits", [] { return Protocol::buildSpawnPosition(256, 70000, -1, 90); },
         {0x23, 0, 0, 1, 0, 0x11, 0x70, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 90}},
        {"chat message", [] { return Protocol::buildChatMessage("&eHi"); }, {0x30, 0, 4, '&', 'e', 'H', 'i'}},
    };
    for (const auto& c : cases) {
        Packet packet = c.build();
        EXPECT_EQ(hex(packet.data), hex(c.bytes)) << c.name;
        // A builder's id always matches the first byte it wrote, and readPos is left at 0.
        EXPECT_EQ(packet.id, c.bytes[0]) << c.name;
        EXPECT_EQ(packet.readPos, 0u) << c.name;
    }
}

}  // namespace
