// The login handler and the session verification against the listing web
// service. The handler runs on the server loop, inside a transport callback,
// and so owns the game state throughout (see Server.h). The request to
// the listing web service alone runs on a verification worker: the login
// is paused there (the client's further packets wait unread) and goes on in
// finishLogin, on the server loop, with the same replies, log lines and
// close codes as if the answer had come at once.

#include "server/Server.h"

#include <memory>
#include <string>
#include <utility>

#include "admin/AdminSystem.h"
#include "common/Config.h"
#include "common/Logger.h"
#include "common/Packet.h"
#include "common/Protocol.h"
#include "listing/ListingService.h"
#include "network/Network.h"
#include "server/Player.h"
#include "server/WorkerPool.h"
#include "world/Level.h"

namespace {

// Shorter keys are refused before any request goes out.
constexpr size_t kMinSessionLength = 16;
constexpr size_t kMaxUsernameLength = 16;

// Spelled out rather than isalnum, whose answer for bytes of 128 or more
// depends on the locale; such bytes always break the name rule.
bool isNameByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

void Server::handleLogin(int clientId, Packet& packet) {
    // A second LOGIN would rename the player: the others would be told of a
    // new name but never that the old one left.
    if (findRecord(clientId)) {
        if (mayLogAbout(clientId)) Logger::logf(Logger::WARNING, "Ignored a second login from client %d\n", clientId);
        return;
    }
    network->markLoggedIn(clientId);
    // Before anything is logged or announced: an address that reconnects
    // over and over gets its logins at a steady rate and no faster.
    if (!slots[clientId].address->logins.tryTake(1, budgetNow())) {
        const std::string address = network->getClientIp(clientId);
        if (mayLogRefusal(address)) {
            Logger::logf(Logger::INFO, "Refused a login from %s: too many logins from that address\n",
                         address.c_str());
        }
        network->disconnectClient(clientId, kTooManyLoginsReason, 1008);
        return;
    }
    int8_t version = static_cast<int8_t>(packet.readByte());
    std::string username = packet.readString();
    std::string session = packet.readString();

    Logger::logf(Logger::INFO, "Login request: %s (v%d)\n", loggedName(username).c_str(), static_cast<int>(version));

    if (version != Protocol::VERSION) {
        network->disconnectClient(clientId, "Incompatible protocol version!", 1002);
        return;
    }
    if (adminSystem->isIpBanned(network->getClientIp(clientId))) {
        network->disconnectClient(clientId, "Banned!", 1008);
        return;
    }
    if (username.empty()) {
        username = "Player" + std::to_string(clientId);
    }

    if (config->getBool("verify-names")) {
        // The name is never empty here: an empty one became "Player<id>" above.
        if (session.empty()) {
            Logger::logf(Logger::INFO, "Username or session is empty on the client with id %i\n", clientId);
            network->disconnectClient(clientId, "Authentication required.", 1002);
            return;
        }
        // The listing web service judges the name, so the name rule does not
        // apply here.
        if (!passesSessionChecks(clientId, username, session)) return;
        const uint64_t ticket = ++lastLoginTicket;
        slots[clientId].loginTicket = ticket;
        network->pauseReading(clientId);
        const std::string url = listingUrl(*config, "/checkserver.jsp?user=" + percentEncode(username) +
                                                        "&serverId=" + percentEncode(session));
        verificationPool->submit([this, clientId, ticket, username, session, url] {
            // A shut-down skips what has not begun.
            if (!running) return;
            const bool accepted = confirmedByListingService(url);
            post([=, this]() REQUIRES(serverLoop) { finishLogin(clientId, ticket, username, session, accepted); });
        });
        return;
    }
    if (!validateUsername(username)) {
        username = "Player" + std::to_string(clientId);
    }
    admitPlayer(clientId, username, session);
}

void Server::finishLogin(int clientId, uint64_t ticket, const std::string& username, const std::string& session,
                         bool accepted) {
    // The connection ended, and its slot may belong to someone else now.
    if (slots[clientId].loginTicket != ticket) return;
    slots[clientId].loginTicket = 0;
    network->resumeReading(clientId);
    if (!accepted) {
        Logger::logf(Logger::INFO, "Login failed: Invalid session for %s\n", loggedName(username).c_str());
        network->disconnectClient(clientId, "Invalid session.", 1002);
        return;
    }
    // Another login may have taken the key while the request ran; had the
    // answer come at once, this one would have found that login's record.
    if (!passesSessionChecks(clientId, username, session)) return;
    admitPlayer(clientId, username, session);
}

void Server::admitPlayer(int clientId, const std::string& username, const std::string& session) {
    auto player = std::make_shared<Player>();
    player->id = clientId;
    player->username = username;
    player->session = session;
    player->x = static_cast<float>(level->spawnX);
    player->y = static_cast<float>(level->spawnY);
    player->z = static_cast<float>(level->spawnZ);
    player->ip = network->getClientIp(clientId);
    slots[clientId].player = player;
    publishPlayerCount();

    if (adminSystem->isBanned(username)) {
        // Empties the slot again through onDisconnect.
        network->disconnectClient(clientId, "Banned!", 1008);
        return;
    }

    network->sendPacket(clientId, Protocol::buildLoginAccepted(clientId, username));

    for (const Slot& slot : slots) {
        Player* other = slot.player.get();
        if (other && other->levelSent && other->id != clientId) {
            network->sendPacket(clientId, addPlayerPacket(*other), other->id);
            other->announcedTo.set(clientId);
        }
    }

    for (int id : broadcast(addPlayerPacket(*player), clientId, clientId)) player->announcedTo.set(id);
}

bool Server::validateUsername(const std::string& name) {
    if (name.empty() || name.size() > kMaxUsernameLength) {
        return false;
    }
    for (unsigned char c : name) {
        if (!isNameByte(c)) {
            return false;
        }
    }
    return true;
}

bool Server::passesSessionChecks(int clientId, const std::string& username, const std::string& session) {
    auto [valid, message] = validateSession(username, session, clientId);
    if (!valid) {
        Logger::logf(Logger::INFO, "Login failed: missing username or session, clietId: %i\n", clientId);
        network->disconnectClient(clientId, message, 1002);
    }
    return valid;
}

std::pair<bool, std::string> Server::validateSession(const std::string& username, const std::string& session,
                                                     int /*clientId*/) {
    if (session.size() < kMinSessionLength) {
        return {false, "Invalid session"};
    }
    for (const Slot& slot : slots) {
        const Player* player = slot.player.get();
        if (player && player->session == session && player->username != username) {
            Logger::logf(Logger::DEBUG, "Finded, lol\n");
            return {false, "Session ID is already in use by another player."};
        }
    }
    return {true, ""};
}

