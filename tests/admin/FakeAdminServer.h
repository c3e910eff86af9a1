/*
 * Implements AdminServer over an in-memory table of players keyed by client id. Queries answer
 * from that table, and each message, packet, disconnect, spawn change and stone toggle is appended
 * to public fields, so tests can check what was sent without a transport. A player whose levelSent
 * is false counts as absent for lookups by id and by name.
 */
#pragma once

#include "admin/AdminServer.h"
#include "common/Packet.h"

#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

// The game server as the administration components see it: a table of
// players and a record of everything sent, disconnected or changed, so tests
// watch the components without a transport.
class FakeAdminServer final : public AdminServer {
public:
    struct Player {
        std::string name;
        std::string ip = "127.0.0.1";
        bool levelSent = true;
        float x = 0, y = 0, z = 0, yaw = 0, pitch = 0;
    };
    struct Disconnect {
        int clientId;
        std::string reason;
        uint16_t code;
    };

    std::map<int, Player> players;  // by client id
    std::vector<std::pair<int, std::string>> messages;  // -1 for a message to all
    std::vector<std::pair<int, Packet>> packets;
    std::vector<Disconnect> disconnects;
    std::vector<std::tuple<int, int, int, int>> spawns;
    bool solid = false;

    // Scans in ascending client id and returns the first exact, case-sensitive match, or -1 if
    // none.
    int findClientByUsername(const std::string& name) override {
        for (auto& [id, player] : players) {
            if (player.levelSent && player.name == name) return id;
        }
        return -1;
    }
    std::string getClientUsername(int clientId) override {
        const Player* player = find(clientId);
        return player ? player->name : "";
    }
    std::string getClientIp(int clientId) override {
        const Player* player = find(clientId);
        return player ? player->ip : "";
    }
    std::tuple<float, float, float> getClientPos(int clientId) override {
        const Player* player = find(clientId);
        return player ? std::make_tuple(player->x, player->y, player->z) : std::make_tuple(0.0f, 0.0f, 0.0f);
    }
    std::pair<float, float> getClientRot(int clientId) override {
        const Player* player = find(clientId);
        return player ? std::make_pair(player->yaw, player->pitch) : std::make_pair(0.0f, 0.0f);
    }
    // A message to an absent client is dropped, while a packet is recorded whatever the id.
    void sendMsgToPlayer(int clientId, std::string text) override {
        if (find(clientId)) messages.emplace_back(clientId, std::move(text));
    }
    void sendMsgToAll(std::string text) override { messages.emplace_back(-1, std::move(text)); }
    void sendPacket(int clientId, const Packet& packet) override { packets.emplace_back(clientId, packet); }
    // The player is erased, so later lookups and getPlayersCount no longer see them.
    void disconnectClient(int clientId, const std::string& reason, uint16_t code) override {
        disconnects.push_back({clientId, reason, code});
        players.erase(clientId);
    }
    void setSpawn(int x, int y, int z, int rotation) override { spawns.emplace_back(x, y, z, rotation); }
    void toggleSolid() override { solid = !solid; }
    bool getSolid() override { return solid; }
    int getPlayersCount() override { return static_cast<int>(players.size()); }
    std::string getSalt() override { return "12345"; }

private:
    // Returns null both for an unknown id and for a player whose level was not sent.
    const Player* find(int clientId) const {
        auto it = players.find(clientId);
        return it != players.end() && it->second.levelSent ? &it->second : nullptr;
    }
};
