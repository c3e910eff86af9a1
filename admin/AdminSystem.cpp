#include "admin/AdminSystem.h"

#include <algorithm>
#include <fstream>
#include <utility>

#include "admin/AdminServer.h"
#include "common/BackgroundWriter.h"
#include "common/Config.h"
#include "common/DataFiles.h"
#include "common/Logger.h"
#include "platform/AtomicFile.h"

namespace {

bool contains(const std::vector<std::string>& list, const std::string& entry) {
    return std::find(list.begin(), list.end(), entry) != list.end();
}

void loadList(const std::filesystem::path& folder, const char* name, std::vector<std::string>& list) {
    std::ifstream in(folder / name);
    if (!in.is_open()) {
        Logger::logf(Logger::WARNING, "File %s not found, creating default...\n", name);
        return;
    }
    std::string line;
    while (std::getline(in, line)) {
        line = AdminSystem::trim(line);
        if (line.empty() || line[0] == '#') continue;
        list.push_back(line);
    }
    Logger::logf(Logger::INFO, "Loaded %s\n", name);
}

// The file is replaced as a whole, so a crash while saving leaves the old
// list in place instead of a truncated one.
void saveList(const std::filesystem::path& folder, const char* name, const std::vector<std::string>& list) {
    std::string contents;
    for (const std::string& entry : list) {
        contents += entry;
        contents += '\n';
    }
    if (!platform::replaceFile(dataFiles::pathIn(folder, name), contents)) {
        Logger::logf(Logger::ERROR, "Failed to save %s\n", name);
    }
}

}  // namespace

AdminSystem::AdminSystem(AdminServer* server, std::filesystem::path folder, BackgroundWriter& writer)
    : server(server), folder(std::move(folder)), writer(writer) {
    loadConfigs();
    // Written here, before the server takes its first player: nothing is
    // queued for the writer yet, and the files are whole when this returns.
    writeFiles(this->folder, {admins, bannedUsers, bannedIps});
}

void AdminSystem::loadConfigs() {
    loadList(folder, dataFiles::kAdmins, admins);
    loadList(folder, dataFiles::kBanned, bannedUsers);
    loadList(folder, dataFiles::kBannedIps, bannedIps);
}

void AdminSystem::saveConfigs() {
    writer.post(BackgroundWriter::Kind::Lists,
                [folder = folder, lists = Lists{admins, bannedUsers, bannedIps}] { writeFiles(folder, lists); });
}

void AdminSystem::writeFiles(const std::filesystem::path& folder, const Lists& lists) {
    saveList(folder, dataFiles::kAdmins, lists.admins);
    saveList(folder, dataFiles::kBanned, lists.bannedUsers);
    saveList(folder, dataFiles::kBannedIps, lists.bannedIps);
}

// The settings file's rule. A line of blanks only stays as it is: such a
// line is an entry of its own and survives every rewrite.
std::string AdminSystem::trim(const std::string& text) { return Config::trim(text); }

bool AdminSystem::isStorableName(const std::string& name) {
    return !name.empty() && name[0] != '#' && name.find_first_of("\r\n") == std::string::npos &&
           trim(name) == name;
}

bool AdminSystem::isAdmin(int clientId) {
    if (server == nullptr) return false;
    // The lookup gives an empty name unless the level was sent, and an empty
    // name is never an entry of the file.
    std::string name = server->getClientUsername(clientId);
    return !name.empty() && contains(admins, name);
}

bool AdminSystem::isBanned(const std::string& name) {
    return !name.empty() && contains(bannedUsers, name);
}

bool AdminSystem::isIpBanned(const std::string& address) {
    return !address.empty() && contains(bannedIps, address);
}

bool AdminSystem::op(const std::string& name) {
    if (!isStorableName(name) || contains(admins, name)) return false;
    admins.push_back(name);
    saveConfigs();
    return true;
}

bool AdminSystem::deop(const std::string& name) {
    auto it = name.empty() ? admins.end() : std::find(admins.begin(), admins.end(), name);
    if (it == admins.end()) return false;
    admins.erase(it);
    saveConfigs();
    return true;
}

bool AdminSystem::kick(const std::string& name, const std::string& reason) {
    if (server == nullptr) return false;
    int clientId = server->findClientByUsername(name);
    if (clientId == -1) return false;
    server->disconnectClient(clientId, reason.empty() ? "Kicked from server" : reason, 1000);
    return true;
}

bool AdminSystem::ban(const std::string& name) {
    if (!isStorableName(name)) return false;
    bool known = isBanned(name);
    if (!kick(name, "Banned from server")) return false;
    if (!known) bannedUsers.push_back(name);
    saveConfigs();
    return true;
}

bool AdminSystem::banip(const std::string& name) {
    if (name.empty() || server == nullptr) return false;
    int clientId = server->findClientByUsername(name);
    if (clientId == -1) return false;
    std::string address = server->getClientIp(clientId);
    if (address.empty()) return false;
    bool known = isIpBanned(address);
    if (!kick(name, "Banned from server")) return false;
    if (!known) bannedIps.push_back(address);
    saveConfigs();
    return true;
}
