#pragma once

// The game's packets and the WebSocket frames that carry them, as a client
// writes and reads them: pure byte functions, nothing here knows a socket.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace relay_load {

// Packet ids.
constexpr uint8_t kLogin = 0x00;
constexpr uint8_t kPosition = 0x01;
constexpr uint8_t kBlockChange = 0x02;
constexpr uint8_t kChat = 0x31;
constexpr uint8_t kChatMessage = 0x30;
constexpr uint8_t kRequestSpawn = 0x24;
constexpr uint8_t kRequestLevel = 0x25;
constexpr uint8_t kLoginAccepted = 0x10;
constexpr uint8_t kServerInfo = 0x11;
constexpr uint8_t kLevelData = 0x12;
constexpr uint8_t kBlockUpdate = 0x17;
constexpr uint8_t kAddPlayer = 0x20;
constexpr uint8_t kPlayerPosition = 0x21;
constexpr uint8_t kSpawnPosition = 0x23;
constexpr uint8_t kUnknownId = 0x03;  // no handler behind it
constexpr uint8_t kOtherUnknownId = 0xFF;
constexpr uint8_t kPositionRelay = 2;  // the kind byte of a relayed position
constexpr int kProtocolVersion = 4;
constexpr std::size_t kPositionSize = 23;
constexpr std::size_t kLevelHeaderSize = 11;
constexpr std::size_t kBlockUpdateSize = 14;

// WebSocket opcodes.
constexpr uint8_t kOpcodeBinary = 0x2;
constexpr uint8_t kOpcodeClose = 0x8;
constexpr uint8_t kOpcodePing = 0x9;
constexpr uint8_t kOpcodePong = 0xA;

// Splits the server's byte stream into frames without holding a large one in
// memory: of every payload only the first kKeep bytes are handed over, with
// its full length. That is all of every packet the benchmark looks into (a
// position, a join line, a close frame, the level's header), while a 30 KB
// chat line or the level costs no copy.
class FrameReader {
public:
    static constexpr std::size_t kKeep = 256;

    // Calls onFrame(opcode, payload length, kept bytes) for each frame that
    // ends within these bytes.
    template <class OnFrame>
    void feed(const uint8_t* data, std::size_t size, OnFrame&& onFrame) {
        while (size > 0) {
            if (!inPayload) {
                const std::size_t take = std::min(headerNeed - headerHave, size);
                std::memcpy(header + headerHave, data, take);
                headerHave += take;
                data += take;
                size -= take;
                if (headerHave < headerNeed) continue;
                if (headerNeed == 2) {
                    const uint8_t shortLength = header[1] & 0x7F;
                    const std::size_t lengthBytes = shortLength == 126 ? 2 : shortLength == 127 ? 8 : 0;
                    headerNeed = 2 + lengthBytes + ((header[1] & 0x80) ? 4 : 0);
                    if (headerNeed > 2) continue;
                }
                beginPayload();
                if (remaining == 0) finish(onFrame);
                continue;
            }
            const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(remaining, size));
            if (kept.size() < keepLimit) {
                const std::size_t keep = std::min<std::size_t>(take, keepLimit - kept.size());
                kept.insert(kept.end(), data, data + keep);
            }
            remaining -= take;
            data += take;
            size -= take;
            if (remaining == 0) finish(onFrame);
        }
    }

private:
    void beginPayload();

    template <class OnFrame>
    void finish(OnFrame& onFrame) {
        inPayload = false;
        if (masked) {
            for (std::size_t i = 0; i < kept.size(); ++i) kept[i] ^= mask[i % 4];
        }
        onFrame(opcode, length, kept);
    }

    uint8_t header[14] = {};
    std::size_t headerHave = 0;
    std::size_t headerNeed = 2;
    bool inPayload = false;
    bool masked = false;
    uint8_t mask[4] = {};
    uint8_t opcode = 0;
    uint64_t length = 0;
    uint64_t remaining = 0;
    std::size_t keepLimit = 0;
    std::vector<uint8_t> kept;
};

// Appends one masked frame, binary unless said otherwise, with the length
// form its payload needs.
void appendFrame(std::vector<uint8_t>& out, const std::vector<uint8_t>& payload, uint32_t mask,
                 uint8_t opcode = kOpcodeBinary);

void putFloat(std::vector<uint8_t>& out, float value);
void putString(std::vector<uint8_t>& out, const std::string& text);
float getFloat(const uint8_t* at);
int getInt(const uint8_t* at);

// A POSITION packet with these five floats.
std::vector<uint8_t> positionPacket(float x, float y, float z, float yaw, float pitch);
// LOGIN with this name and no session key: the server does not verify names.
std::vector<uint8_t> loginPacket(const std::string& name);
std::vector<uint8_t> chatPacket(const std::string& text);
std::vector<uint8_t> blockChangePacket(int x, int y, int z, uint8_t tile, uint8_t mode);

// The request that upgrades a connection to host.
std::string upgradeRequest(const std::string& host);

// How a close frame reads in the report: 'closed by the server: 1008
// "reason"', with -1 for a frame without a code.
std::string closeText(const std::vector<uint8_t>& payload);

// Whether a LEVEL_DATA of this full length, whose first bytes are payload,
// holds a whole gzip stream as its header says.
bool levelDataFits(uint64_t length, const std::vector<uint8_t>& payload);

// The level's extents from a LEVEL_DATA header.
struct LevelExtents {
    int width = 0, depth = 0, height = 0;
};
LevelExtents levelExtentsOf(const std::vector<uint8_t>& payload);

// The text of a CHAT_MESSAGE, as far as it was kept.
std::string_view chatTextOf(const std::vector<uint8_t>& payload);

}  // namespace relay_load
