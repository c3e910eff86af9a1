/*
 * Builds the packets the server sends. Each builder starts a Packet with its id, appends the
 * fields in the order Protocol.h gives, and returns the packet by value. Two local helpers are
 * shared: one cuts an id down to a byte, the other writes the five floats of a location.
 */
#include "common/Protocol.h"

namespace Protocol {

namespace {

// Keeps only the low 8 bits: client id 300 goes out as 44 (0x12C & 0xFF = 0x2C), and -1 goes out
// as 255.
uint8_t lowByte(int value) { return static_cast<uint8_t>(value & 0xFF); }

// All five values are four-byte floats, so swapping two calls here misplaces values on the peer's
// side without any error. The order is x, y, z, yaw, pitch.
void writeLocation(Packet& packet, float x, float y, float z, float yaw, float pitch) {
    packet.writeFloat(x);
    packet.writeFloat(y);
    packet.writeFloat(z);
    packet.writeFloat(yaw);
    packet.writeFloat(pitch);
}

}  // namespace

Packet buildLoginAccepted(int clientId, const std::string& username) {
    Packet packet(LOGIN_ACCEPTED);
    packet.writeByte(lowByte(clientId));
    packet.writeString(username);
    return packet;
}

Packet buildServerInfo(const std::string& serverName, const std::string& motd) {
    Packet packet(SERVER_INFO);
    packet.writeByte(lowByte(VERSION));
    packet.writeString(serverName);
    packet.writeString(motd);
    return packet;
}

Packet buildLevelData(int width, int depth, int height, const std::vector<uint8_t>& compressed) {
    Packet packet(LEVEL_DATA);
    // writeShort keeps only the low 16 bits, which is why kMaxLevelExtent exists. Width 300 goes
    // out as 0x01 0x2C, and 65536 would go out as 0.
    packet.writeShort(width);
    packet.writeShort(depth);
    packet.writeShort(height);
    // Going through uint32_t keeps the size's low 32 bits as a bit pattern, so a size of 2^31 or
    // more becomes a negative int32_t without an out-of-range conversion.
    packet.writeInt(static_cast<int32_t>(static_cast<uint32_t>(compressed.size())));
    packet.writeBytes(compressed);
    return packet;
}

Packet buildBlockUpdate(int x, int y, int z, int tileId) {
    Packet packet(BLOCK_UPDATE);
    packet.writeInt(x);
    packet.writeInt(y);
    packet.writeInt(z);
    packet.writeByte(lowByte(tileId));
    return packet;
}

Packet buildAddPlayer(int clientId, const std::string& username, float x, float y, float z, float yaw,
                      float pitch) {
    Packet packet(ADD_PLAYER);
    packet.writeByte(lowByte(clientId));
    packet.writeString(username);
    writeLocation(packet, x, y, z, yaw, pitch);
    return packet;
}

Packet buildPlayerPosition(int clientId, int kind, float x, float y, float z, float yaw, float pitch) {
    Packet packet(PLAYER_POSITION);
    packet.writeByte(lowByte(clientId));
    packet.writeByte(lowByte(kind));
    writeLocation(packet, x, y, z, yaw, pitch);
    return packet;
}

Packet buildRemovePlayer(int clientId) {
    Packet packet(REMOVE_PLAYER);
    packet.writeByte(lowByte(clientId));
    return packet;
}

Packet buildSpawnPosition(int x, int y, int z, int rotation) {
    Packet packet(SPAWN_POSITION);
    packet.writeInt(x);
    // Only y is 16 bits here. A y of 70000 (0x11170) would go out as 0x1170, which is 4464.
    packet.writeShort(y);
    packet.writeInt(z);
    packet.writeInt(rotation);
    return packet;
}

Packet buildChatMessage(const std::string& text) {
    Packet packet(CHAT_MESSAGE);
    packet.writeString(text);
    return packet;
}

}  // namespace Protocol
