#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/Packet.h"

// The constants of the game protocol and the builders of every packet the
// server sends. The builders return a fresh Packet (readPos 0) that the
// caller owns; any thread may call them.
namespace Protocol {

inline constexpr int VERSION = 4;

// Client to server. A client may also send its position with id 0x21
// (PLAYER_POSITION) instead of POSITION; both mean the same.
inline constexpr uint8_t LOGIN = 0x00;          // byte version, string name, string key
inline constexpr uint8_t POSITION = 0x01;       // 2 skipped bytes, f32 x y z yaw pitch
inline constexpr uint8_t BLOCK_CHANGE = 0x02;   // i32 x y z, byte tile, byte mode (1 places)
inline constexpr uint8_t REQUEST_SPAWN = 0x24;  // no fields
inline constexpr uint8_t REQUEST_LEVEL = 0x25;  // no fields
inline constexpr uint8_t CHAT = 0x31;           // string text

// Server to client.
inline constexpr uint8_t LOGIN_ACCEPTED = 0x10;
inline constexpr uint8_t SERVER_INFO = 0x11;
inline constexpr uint8_t LEVEL_DATA = 0x12;
inline constexpr uint8_t BLOCK_UPDATE = 0x17;
inline constexpr uint8_t ADD_PLAYER = 0x20;
inline constexpr uint8_t PLAYER_POSITION = 0x21;
inline constexpr uint8_t REMOVE_PLAYER = 0x22;
inline constexpr uint8_t SPAWN_POSITION = 0x23;
inline constexpr uint8_t CHAT_MESSAGE = 0x30;

// The kind byte of PLAYER_POSITION.
inline constexpr int POSITION_TELEPORT = 1;
inline constexpr int POSITION_RELAY = 2;

// Client ids and tile ids go out as their low 8 bits.

// LOGIN_ACCEPTED: byte clientId, string username.
Packet buildLoginAccepted(int clientId, const std::string& username);
// SERVER_INFO: byte VERSION, string serverName, string motd.
Packet buildServerInfo(const std::string& serverName, const std::string& motd);
// LEVEL_DATA: u16 width, u16 depth, u16 height (low 16 bits of each), u32
// compressed.size(), then the compressed bytes with no length of their own.
// A level wider, deeper or higher than kMaxLevelExtent cannot be described.
inline constexpr int kMaxLevelExtent = 0xFFFF;
Packet buildLevelData(int width, int depth, int height, const std::vector<uint8_t>& compressed);
// BLOCK_UPDATE: i32 x, y, z, byte tileId.
Packet buildBlockUpdate(int x, int y, int z, int tileId);
// ADD_PLAYER: byte clientId, string username, f32 x, y, z, yaw, pitch.
Packet buildAddPlayer(int clientId, const std::string& username, float x, float y, float z, float yaw,
                      float pitch);
// PLAYER_POSITION: byte clientId, byte kind (POSITION_RELAY or
// POSITION_TELEPORT), f32 x, y, z, yaw, pitch.
Packet buildPlayerPosition(int clientId, int kind, float x, float y, float z, float yaw, float pitch);
// REMOVE_PLAYER: byte clientId.
Packet buildRemovePlayer(int clientId);
// SPAWN_POSITION: i32 x, i16 y (low 16 bits), i32 z, i32 rotation.
Packet buildSpawnPosition(int x, int y, int z, int rotation);
// CHAT_MESSAGE: string text.
Packet buildChatMessage(const std::string& text);

}  // namespace Protocol
