#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include "common/ThreadRole.h"

struct Packet;

// What the administration components (AdminSystem, CommandHandler and
// Heartbeat) need of the game server, and nothing more. The game server
// implements it; tests fake it. The components never see the server itself.
//
// A player here is a logged-in client whose level has been sent: the
// lookups find no other, and a missing one gives zeros, the empty text or
// -1. Client ids are the transport's slots, 0 to 127.
//
// Threads: the components call it on the server loop alone (chat and
// console commands, login checks, block rules), which owns the game state,
// and every operation requires the loop's role but two: getPlayersCount
// and getSalt, which the heartbeat thread calls and any thread may.
class AdminServer {
public:
    // The lowest client id whose player has exactly this name, or -1.
    virtual int findClientByUsername(const std::string& name) REQUIRES(serverLoop) = 0;
    virtual std::string getClientUsername(int clientId) REQUIRES(serverLoop) = 0;
    // The player's dotted IPv4 address, taken at login.
    virtual std::string getClientIp(int clientId) REQUIRES(serverLoop) = 0;
    virtual std::tuple<float, float, float> getClientPos(int clientId) REQUIRES(serverLoop) = 0;
    // Yaw and pitch.
    virtual std::pair<float, float> getClientRot(int clientId) REQUIRES(serverLoop) = 0;

    // A chat line to one player, or to every player.
    virtual void sendMsgToPlayer(int clientId, std::string text) REQUIRES(serverLoop) = 0;
    virtual void sendMsgToAll(std::string text) REQUIRES(serverLoop) = 0;
    // Any packet to one client that has completed its upgrade.
    virtual void sendPacket(int clientId, const Packet& packet) REQUIRES(serverLoop) = 0;
    // Ends the client's connection with a close frame carrying code and
    // reason; the server forgets the player as for any other departure.
    virtual void disconnectClient(int clientId, const std::string& reason, uint16_t code) REQUIRES(serverLoop) = 0;

    // Stores a new spawn point in the level and sends it to every player.
    virtual void setSpawn(int x, int y, int z, int rotation) REQUIRES(serverLoop) = 0;
    // The solid-stone switch: operators placing rock place unbreakable
    // stone while it is on.
    virtual void toggleSolid() REQUIRES(serverLoop) = 0;
    virtual bool getSolid() REQUIRES(serverLoop) = 0;

    // Every logged-in player, with or without the level.
    virtual int getPlayersCount() = 0;
    // The per-run salt the listing service knows the server by.
    virtual std::string getSalt() = 0;

protected:
    ~AdminServer() = default;
};
