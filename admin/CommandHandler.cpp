/*
 * Runs chat and console slash commands against the game server and the admin lists. executeCommand
 * splits the text with parseText and matches the first token, together with the token count, to a
 * command. It checks operator rights (the console always has them), then calls AdminServer or
 * AdminSystem and leaves a reply in returnText and a visibility flag, which the caller reads
 * through the getters right after. Text that matches no command leaves both untouched.
 */
#include "admin/CommandHandler.h"

#include <cmath>
#include <limits>

#include "admin/AdminServer.h"
#include "admin/AdminSystem.h"
#include "common/Format.h"
#include "common/Logger.h"
#include "common/Packet.h"
#include "common/Protocol.h"

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Positions come from clients and may be any float, not-a-number included;
// a plain cast of such a value to int is undefined, so it is clamped first.
int truncateToInt(float value) {
    // NaN compares false with every number, so it must be caught before the range tests; it
    // becomes 0.
    if (std::isnan(value)) return 0;
    // static_cast<float> of INT_MAX rounds up to 2^31, so the test below catches every value that
    // would not fit. Smaller values truncate toward zero: -3.7f gives -3, and 1e10f gives INT_MAX.
    if (value <= static_cast<float>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    if (value >= static_cast<float>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    return static_cast<int>(value);
}

}  // namespace

CommandHandler::CommandHandler(AdminServer* server, AdminSystem* adminSystem)
    : server(server), adminSystem(adminSystem) {}

std::string CommandHandler::getReturnText() const {
    return returnText;
}

bool CommandHandler::getTextVisible() const {
    return textVisible;
}

std::vector<std::string> CommandHandler::parseText(const std::string& text) {
    std::vector<std::string> tokens;
    std::size_t pos = 0;
    // Each pass skips a run of white space, then takes a run of other characters; trailing white
    // space yields no token. Example: "  /tp  bob " gives ["/tp", "bob"].
    while (pos < text.size()) {
        while (pos < text.size() && isSpace(text[pos])) ++pos;
        std::size_t start = pos;
        while (pos < text.size() && !isSpace(text[pos])) ++pos;
        if (pos > start) tokens.push_back(text.substr(start, pos - start));
    }
    return tokens;
}

bool CommandHandler::executeCommand(const std::string& text, int clientId, bool fromConsole) {
    const std::vector<std::string> tokens = parseText(text);
    // Empty or all-white-space text is not a command, so the reply and flag stay as they were.
    if (tokens.empty()) return false;
    const std::string& word = tokens[0];
    const std::size_t count = tokens.size();
    AdminSystem& admin = *adminSystem;
    // The console skips the lookup; isAdmin is false for a player who has not been sent the level.
    auto isOperator = [&]() REQUIRES(serverLoop) { return fromConsole || admin.isAdmin(clientId); };

    // The tokens are rejoined with single spaces plus a trailing one, so the original spacing is
    // lost: "/say hi   there" broadcasts "&ehi there ". A refused /say returns false, the same as
    // an unknown word.
    if ((word == "/say" || word == "/broadcast") && count >= 2) {
        if (!isOperator()) return false;
        std::string message;
        for (std::size_t i = 1; i < count; ++i) {
            message += tokens[i];
            message += ' ';
        }
        server->sendMsgToAll("&e" + message);
        returnText.clear();
        textVisible = false;
        return true;
    }

    if (word == "/setspawn" && count == 1) {
        // From the console, /setspawn still counts as a command (true), unlike /tp below.
        if (fromConsole) {
            Logger::logf(Logger::INFO, "Can't set spawn from console!\n");
            return true;
        }
        // Only the operator list counts here; a player who is not an operator gets false, as for
        // an unknown word.
        if (!admin.isAdmin(clientId)) return false;
        auto [px, py, pz] = server->getClientPos(clientId);
        auto [yaw, pitch] = server->getClientRot(clientId);
        (void)pitch;
        int x = truncateToInt(px);
        int y = truncateToInt(py);
        int z = truncateToInt(pz);
        // The spawn takes a single rotation; the yaw is truncated like the coordinates (90.7 gives
        // 90), and the pitch is dropped.
        server->setSpawn(x, y, z, truncateToInt(yaw));
        returnText = format("New spawn position set to %i, %i, %i", x, y, z);
        textVisible = true;
        return true;
    }

    // /tp needs no operator rights; any player with the level may use it.
    if ((word == "/teleport" || word == "/tp") && count == 2) {
        if (fromConsole) {
            Logger::logf(Logger::INFO, "Can't teleport from console!\n");
            return false;
        }
        const std::string& name = tokens[1];
        int target = server->findClientByUsername(name);
        if (target == -1) {
            returnText = format("Unknown player %s", name);
        } else {
            auto [x, y, z] = server->getClientPos(target);
            auto [yaw, pitch] = server->getClientRot(target);
            // The packet carries the issuer's own id with the target's position and rotation, and
            // goes to the issuer alone.
            Packet packet =
                Protocol::buildPlayerPosition(clientId, Protocol::POSITION_TELEPORT, x, y, z, yaw, pitch);
            server->sendPacket(clientId, packet);
            returnText = format("Teleporting to %s", name);
        }
        textVisible = true;
        return true;
    }

    // The remaining commands are taken only with the right token count; "/kick bob too many words"
    // gives false and leaves the reply untouched.
    const bool operatorWord = ((word == "/op" || word == "/deop" || word == "/ban" || word == "/banip") && count == 2) ||
                              (word == "/kick" && (count == 2 || count == 3)) || (word == "/solid" && count == 1);
    if (!operatorWord) return false;

    // The flag is set before the rights check, so a refusal also goes to the issuer alone.
    textVisible = true;
    if (!isOperator()) {
        returnText = "&cYou cannot use this command.";
        return true;
    }

    if (word == "/solid") {
        server->toggleSolid();
        returnText = server->getSolid() ? "Now placing unbreakable stone" : "Now placing normal stone";
        return true;
    }

    // Every word left but /solid needs at least two tokens, so tokens[1] exists.
    const std::string& name = tokens[1];
    // Such an entry would come back changed, or not at all, at the next
    // start; refusing it up front keeps the lists faithful.
    if ((word == "/op" || word == "/ban") && !AdminSystem::isStorableName(name)) {
        returnText = format("&c%s cannot be saved as a list entry", name);
        return true;
    }
    if (word == "/op" || word == "/deop") {
        const bool adding = word == "/op";
        if (adding ? admin.op(name) : admin.deop(name)) {
            returnText = format(adding ? "%s is now a operator" : "%s was deopped", name);
            // The named player is told only when connected; op and deop work on offline names too.
            int target = server->findClientByUsername(name);
            if (target != -1) {
                server->sendMsgToPlayer(target, adding ? "You are now a operator" : "You are no longer an operator");
            }
        } else {
            returnText = format(adding ? "&c%s is already a operator" : "&c%s is not an operator", name);
        }
    } else if (word == "/kick") {
        // The reason is a single token, since parseText does no quoting.
        const std::string reason = count == 3 ? tokens[2] : std::string();
        if (admin.kick(name, reason)) {
            // A successful kick leaves no reply; the issuer is told through direct messages
            // instead.
            returnText.clear();
            server->sendMsgToPlayer(clientId, format("&e%s was kicked", name));
            if (count == 3) server->sendMsgToPlayer(clientId, format("&eReason: %s", reason));
        } else {
            returnText = format("&c%s cannot be kicked", name);
        }
    } else if (word == "/ban") {
        // One failure text covers an unstorable name and a player who is not connected.
        returnText = admin.ban(name) ? format("%s was banned", name)
                                     : format("&c%s is already banned or has a bad username", name);
    } else {
        returnText = admin.banip(name) ? format("%s banned by ip", name)
                                       : format("&c%s is already banned by ip or has a bad username", name);
    }
    return true;
}
