#include "server/Server.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "admin/AdminSystem.h"
#include "admin/CommandHandler.h"
#include "admin/Heartbeat.h"
#include "common/CaughtException.h"
#include "common/Config.h"
#include "common/DataFiles.h"
#include "common/Logger.h"
#include "common/Protocol.h"
#include "network/Network.h"
#include "server/ConsoleLevelLoaderListener.h"
#include "server/ParallelGzip.h"
#include "server/WorkerPool.h"
#include "world/Level.h"
#include "world/LevelGen.h"
#include "world/Random.h"
#include "world/Tile.h"
#include "world/Timer.h"

namespace {

// Session verifications under way at once. Each waits up to five seconds for
// the listing web service; more logins than this wait their turn.
constexpr unsigned kVerificationWorkers = 16;
// level.dat.bad.1 up to this suffix are tried after level.dat.bad.
constexpr int kMaxBadLevelSuffix = 999;

// Any kind of entry counts, a dangling link or a directory included; so does
// one that cannot be examined.
bool pathExists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found;
}

// Moves an unusable level.dat in folder to the first free name of
// level.dat.bad, level.dat.bad.1, ... there, so that no earlier keeper is
// overwritten. False, with an error line, when there is no free name or the
// rename fails.
bool moveAsideUnusableLevel(const std::filesystem::path& folder) {
    for (int suffix = 0; suffix <= kMaxBadLevelSuffix; ++suffix) {
        const std::string target = dataFiles::badLevel(suffix);
        if (pathExists(folder / target)) continue;
        std::error_code error;
        std::filesystem::rename(folder / dataFiles::kLevel, folder / target, error);
        if (error) {
            Logger::logf(Logger::ERROR, "rename(%s, %s): %s\n", dataFiles::kLevel, target.c_str(),
                         error.message().c_str());
            break;
        }
        Logger::log(Logger::WARNING, ("Kept the unusable level file as " + target + "\n").c_str());
        return true;
    }
    Logger::logf(Logger::ERROR, "Cannot move the unusable %s aside; not starting on a world that could not be saved.\n",
                 dataFiles::kLevel);
    return false;
}

// Inside a catch block of the server loop: the line of the pass, or the task
// handed to it, that failed; the loop goes on.
void logLoopFailure() { logCaught("Exception in server loop: %s\n", "Unknown exception in server loop.\n"); }

// Trims blanks and tabs only: a console line's other characters are the
// command's own.
std::string trimBlanks(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace

Server::Server(std::shared_ptr<Config> config, std::filesystem::path folder, platform::ConsoleInput& console,
               std::function<void()> requestStop,
               Timer::Clock tickClock, Timer::Clock budgetClock)
    : config(std::move(config)),
      folder(std::move(folder)),
      console(console),
      requestStop(std::move(requestStop)),
      budgetClock(std::move(budgetClock)),
      addresses(this->config->getInt("max-connections"), &Server::logHeldBack) {
    timer = std::make_unique<Timer>(20.0f, std::move(tickClock));
    level = std::make_unique<Level>();
    level->server = this;
    LevelTransfer::Host& transferHost = *this;  // a private base: not convertible inside make_unique
    transfer = std::make_unique<LevelTransfer>(transferHost, *level);
    {
        Random random;
        salt = std::to_string(random.nextFullInt());
    }
    slots.resize(CLIENT_SLOTS);
}

Server::~Server() { stop(); }

bool Server::start() {
    if (running) return true;
    {
        // No other thread runs yet: the main thread prepares what the server
        // loop will own.
        ThreadRoleScope own(serverLoop);
        Logger::log(Logger::INFO, "Initializing level...\n");
        if (!initLevel()) return false;

        const int port = config->getInt("port");
        Logger::logf(Logger::INFO, "Starting network on port %d...\n", port);
        network = std::make_unique<Network>(port, this);
        writer = std::make_unique<BackgroundWriter>();
        heartbeat = std::make_shared<Heartbeat>(this, config, folder, *writer);
        adminSystem = std::make_shared<AdminSystem>(this, folder, *writer);
        commandHandler = std::make_shared<CommandHandler>(this, adminSystem.get());

        if (!network->start()) {
            Logger::log(Logger::ERROR, "Failed to start network!\n");
            return false;
        }
        network->setLimits({config->getInt("max-connections"), config->getInt("max-players")});
    }
    compressionPool = std::make_unique<WorkerPool>(gzipWorkerCount(std::thread::hardware_concurrency()));
    verificationPool = std::make_unique<WorkerPool>(kVerificationWorkers);
    {
        MutexLock posting(postedMutex);
        postedOpen = true;
    }
    // Raised before the first thread starts, so every thread finds it set.
    running.exchange(true);
    serverThread = std::thread(&Server::serverThreadMain, this);
    heartbeatThread = std::thread([beat = heartbeat, this] { beat->heartbeatThreadMain(shutdownSignal); });
    // No save thread starts: the level's saves run on the writer, the first
    // as the loop starts. The line stays so that the log reads the same.
    Logger::logf(Logger::INFO, "Level save thread started.\n");
    inputThread = std::thread(&Server::serverInputThread, this);
    return true;
}

bool Server::initLevel() {
    bool loaded = false;
    if (pathExists(folder / dataFiles::kLevel)) {
        Logger::logf(Logger::INFO, "Loading level from %s\n", dataFiles::kLevel);
        int readError = 0;
        switch (level->load(dataFiles::pathIn(folder, dataFiles::kLevel), readError)) {
            case Level::LoadStatus::Loaded:
                loaded = true;
                break;
            case Level::LoadStatus::Unreadable:
                // Nothing says the world in it is damaged: the server may
                // run as another user than the one who owns the file. A new
                // world would be saved in its place; the operator must fix
                // the cause first.
                Logger::logf(Logger::ERROR, "Cannot read %s: %s; not starting without the world it may hold.\n",
                             dataFiles::kLevel, std::strerror(readError));
                return false;
            case Level::LoadStatus::Unusable:
                Logger::log(Logger::WARNING, "Failed to load level, generating new one.\n");
                // The first save would overwrite a world that may be damaged
                // only slightly; keep it aside for the operator instead.
                // Should that fail, every save would fail too, and the new
                // world would be played and lost: better not to start.
                if (!moveAsideUnusableLevel(folder)) return false;
                break;
        }
    }
    // The level file allows extents that LEVEL_DATA cannot carry: every
    // client would be sent a level of the wrong size. The file is a whole
    // world all the same, so it stays as it is.
    if (loaded && (level->width > Protocol::kMaxLevelExtent || level->depth > Protocol::kMaxLevelExtent ||
                   level->height > Protocol::kMaxLevelExtent)) {
        Logger::logf(Logger::ERROR,
                     "%s is %d x %d x %d blocks (width x depth x height); clients can be sent at most %d along "
                     "each.\n",
                     dataFiles::kLevel, level->width, level->depth, level->height, Protocol::kMaxLevelExtent);
        return false;
    }
    if (!loaded) {
        ConsoleLevelLoaderListener listener;
        LevelGen generator(&listener);
        generator.generateLevel(level.get(), "server", 512, 512, 64);
    }
    level->initTransient();
    level->randomTicks = config->getBool("enable-random-ticks");
    return true;
}

void Server::serverThreadMain() {
    Logger::log(Logger::INFO, "Server loop running.\n");
    {
        ThreadRoleScope own(serverLoop);
        while (running) {
            try {
                runPass();
            } catch (...) {
                logLoopFailure();
            }
        }
        network->close();
    }
    closePosted();
}

void Server::runPass() {
    timer->advanceTime();
    for (int i = 0; i < timer->ticks; ++i) level->tick();
    if (timer->ticks > 0) relayHeldPositions();
    checkBudgetIntervals();
    saveLevelWhenDue();
    runPosted();
    // Every callback of the wait runs here, on this thread.
    network->wait(static_cast<int>(timer->msUntilNextTick()));
}

void Server::saveLevel() {
    Logger::log(Logger::INFO, "Saving level...\n");
    // Copied on the loop, between two of its passes: a few milliseconds for
    // the 16 MiB level, against the seconds a slow disk may take to write it.
    auto snapshot = std::make_shared<const LevelSnapshot>(level->snapshot());
    writer->post(BackgroundWriter::Kind::Level, [snapshot, path = dataFiles::pathIn(folder, dataFiles::kLevel)] {
        try {
            Level::saveSnapshot(*snapshot, path);
        } catch (...) {
            logCaught("Level save error: %s\n", "Unknown level save error.\n");
        }
    });
}

void Server::saveLevelWhenDue() {
    const auto now = std::chrono::steady_clock::now();
    // A save that a slow disk still writes is let finish: the next copy
    // waits for it, as the next save of a thread of its own would.
    if (lastLevelSave && (now - *lastLevelSave < kLevelSaveInterval || writer->busy(BackgroundWriter::Kind::Level))) {
        return;
    }
    lastLevelSave = now;
    saveLevel();
}

void Server::serverInputThread() {
    Logger::log(Logger::INFO, "Server input running.\n");
    while (running) {
        std::string line;
        // Once standard input has ended there is nothing more to read: the
        // thread ends quietly and the server runs on until "stop" or a
        // signal. An interrupt comes from the shut-down.
        const platform::ConsoleInput::Result read = console.readLine(line);
        if (read == platform::ConsoleInput::Result::CutLine) {
            // The part kept runs like any line; what was cut off is gone.
            Logger::logf(Logger::WARNING,
                         "Console line too long: cut to its first %d bytes, the rest of it skipped.\n",
                         static_cast<int>(platform::LineBuffer::kMaxLineLength));
        } else if (read != platform::ConsoleInput::Result::Line) {
            return;
        }
        line = trimBlanks(line);
        if (line.empty()) continue;
        if (line == "stop") {
            // The main thread runs the shut-down, as for a signal.
            requestStop();
            return;
        }
        // Commands, kicks and bans typed here run on the loop, like those from
        // chat, in the order they were typed.
        post([this, line]() REQUIRES(serverLoop) { runConsoleCommand(line); });
    }
}

void Server::runConsoleCommand(const std::string& line) {
    try {
        if (commandHandler->executeCommand(line, 0, true)) {
            const std::string reply = commandHandler->getReturnText();
            if (!reply.empty()) Logger::logf(Logger::INFO, "%s", reply.c_str());
        } else {
            Logger::logf(Logger::ERROR, "Unknown command %s\n", line.c_str());
        }
    } catch (...) {
        logCaught("Command error: %s\n", "Command error: unknown exception");
    }
}

bool Server::shutDown() {
    if (!running) return true;
    // Two saves: this one keeps the world should the shut-down not get to
    // its end (a request to the listing service that hangs, a second
    // signal, Windows ending a closing console after a few seconds); the
    // last one, once the loop has stopped, keeps what changed until then.
    if (runOnLoop([this]() REQUIRES(serverLoop) { saveLevel(); })) writer->drain(BackgroundWriter::Kind::Level);
    return stop();
}

bool Server::stop() {
    if (!running.exchange(false)) return true;

    Logger::log(Logger::INFO, "Stopping server...\n");
    shutdownSignal.raise();
    console.interrupt();
    // The loop closes every socket as it ends.
    network->stop();
    for (std::thread* thread : {&serverThread, &heartbeatThread, &inputThread}) thread->join();
    {
        // The loop has ended; the lines it held back still reach the log.
        ThreadRoleScope own(serverLoop);
        addresses.forEach([](const std::string& address, AddressBudgets& record) {
            logHeldBack(address, record.log.takeHeld());
        });
    }
    // Work still under way ends here (a verification within its time-out);
    // queued work that has not begun is skipped, as running is false.
    verificationPool.reset();
    compressionPool.reset();
    // The list changes of the last commands reach their files, and no
    // earlier save of the level can land after the last one.
    writer->drain();
    bool saved;
    {
        // Every other thread has ended: the state is this thread's now.
        ThreadRoleScope own(serverLoop);
        Logger::log(Logger::INFO, "Saving level...\n");
        saved = level->save(dataFiles::pathIn(folder, dataFiles::kLevel));
    }
    if (!saved) Logger::log(Logger::ERROR, "The level could not be saved; changes since the last save are lost.\n");
    Logger::log(Logger::INFO, "Server stopped.\n");
    return saved;
}

// ---- Transport callbacks ----

void Server::onConnect(int clientId) {
    // The transport reports every end of an upgraded connection before it
    // gives the slot to the next, so the slot holds no record here.
    Slot& slot = slots[clientId];
    slot.loginTicket = 0;
    const int64_t now = budgetNow();
    slot.positions.reset(now);
    slot.positionHeld = false;
    slot.chatDropTold = false;
    slot.address = &addresses.at(network->getClientIp(clientId), now);
    slot.share = slot.address->connected(now);
    network->sendPacket(clientId,
                        Protocol::buildServerInfo(config->getString("server-name"), config->getString("motd")));
}

void Server::onDisconnect(int clientId) {
    if (clientId < 0 || clientId >= CLIENT_SLOTS) return;
    Slot& slot = slots[clientId];
    slot.loginTicket = 0;
    slot.positionHeld = false;
    if (slot.address) {
        slot.address->disconnected(std::move(slot.share), budgetNow());
        slot.address = nullptr;
    }
    // Whoever comes next in the slot has been sent nobody's ADD_PLAYER.
    for (const Slot& other : slots) {
        if (other.player) other.player->announcedTo.reset(clientId);
    }
    const std::shared_ptr<Player> player = slot.player;
    if (!player) return;
    if (player->levelSent) Logger::logf(Logger::INFO, "%s left the game.\n", loggedName(player->username).c_str());
    slot.player.reset();
    publishPlayerCount();
    // Everyone with the level hears of the departure, and so does everyone
    // who was told of the arrival, level or not: no client keeps a player
    // that is gone.
    recipients.clear();
    for (int id = 0; id < CLIENT_SLOTS; ++id) {
        const Player* other = slots[id].player.get();
        if (player->announcedTo.test(id) || (player->levelSent && other && other->levelSent)) recipients.push_back(id);
    }
    if (!recipients.empty()) network->broadcastPacket(recipients, Protocol::buildRemovePlayer(clientId), clientId);
    if (player->levelSent) broadcast(Protocol::buildChatMessage("&e" + player->username + " left the game"));
}

void Server::onPacket(int clientId, Packet& packet) {
    const uint8_t id = packet.id;
    try {
        const bool hasRecord = findRecord(clientId) != nullptr;
        switch (id) {
            case Protocol::LOGIN:
                handleLogin(clientId, packet);
                break;
            case Protocol::POSITION:
            case Protocol::PLAYER_POSITION:
                if (hasRecord) handlePosition(clientId, packet);
                break;
            case Protocol::BLOCK_CHANGE:
                if (hasRecord) handleBlockChange(clientId, packet);
                break;
            case Protocol::REQUEST_SPAWN:
                if (hasRecord && slots[clientId].share.spawns.tryTake(1, budgetNow())) handleRequestSpawn(clientId);
                break;
            case Protocol::REQUEST_LEVEL:
                if (hasRecord) handleRequestLevel(clientId);
                break;
            case Protocol::CHAT:
                if (hasRecord) handleChat(clientId, packet);
                break;
            default:
                if (mayLogAbout(clientId)) Logger::logf(Logger::WARNING, "Unhandled packet 0x%02X\n", id);
                break;
        }
    } catch (...) {
        // A packet that fails on purpose fails every time it is sent, so
        // these lines take the client's log budget too.
        if (!mayLogAbout(clientId)) return;
        if (const char* text = caughtText()) {
            Logger::logf(Logger::ERROR, "Exception handling packet 0x%02X from client %d: %s\n", id, clientId, text);
        } else {
            Logger::logf(Logger::ERROR, "Unknown exception handling packet 0x%02X from client %d\n", id, clientId);
        }
    }
}

// ---- Play handlers ----

void Server::handleBlockChange(int clientId, Packet& packet) {
    const int x = packet.readInt();
    const int y = packet.readInt();
    const int z = packet.readInt();
    const int tile = packet.readByte();
    const int mode = packet.readByte();  // 0 when missing: the change clears the cell
    int placed = mode == 1 ? tile : 0;

    Slot& slot = slots[clientId];
    if (slot.blockChangeTick != level->getTickCount()) {
        slot.blockChangeTick = level->getTickCount();
        slot.blockChangeCount = 0;
    }
    const bool admin = adminSystem->isAdmin(clientId);
    // An operator's changes are never refused for the budget: a script that
    // builds must see all of it built.
    if (slot.blockChangeCount >= kBlockChangesPerTick ||
        (!admin && !slot.share.blockChanges.tryTake(1, budgetNow()))) {
        sendCellBack(clientId, x, y, z);
        return;
    }
    ++slot.blockChangeCount;

    if (admin && solid && placed == Tile::rock->id) placed = Tile::unbreakable->id;
    if (level->getTile(x, y, z) == Tile::unbreakable->id && !admin) {
        sendCellBack(clientId, x, y, z);
        return;
    }
    level->setTile(x, y, z, placed);
}

void Server::sendCellBack(int clientId, int x, int y, int z) {
    // The client already shows its change. A cell outside the level has
    // nothing to tell, and a client without the level has no cell to fix.
    if (level->inside(x, y, z) && slots[clientId].player->levelSent) {
        network->sendPacket(clientId, Protocol::buildBlockUpdate(x, y, z, level->getTile(x, y, z)));
    }
}

void Server::handlePosition(int clientId, Packet& packet) {
    Slot& slot = slots[clientId];
    const std::shared_ptr<Player> player = slot.player;
    packet.readByte();
    packet.readByte();
    const float x = packet.readFloat();
    const float y = packet.readFloat();
    const float z = packet.readFloat();
    const float yaw = packet.readFloat();
    const float pitch = packet.readFloat();
    player->x = x;
    player->y = y;
    player->z = z;
    player->yaw = yaw;
    player->pitch = pitch;
    if (!slot.positions.tryTake(1, budgetNow())) {
        // The record holds it; the next tick relays it unless a later one
        // goes first.
        slot.positionHeld = true;
        return;
    }
    // Anything held is older than this one and need not arrive.
    slot.positionHeld = false;
    broadcastPosition(Protocol::buildPlayerPosition(clientId, Protocol::POSITION_RELAY, x, y, z, yaw, pitch),
                      clientId);
}

void Server::relayHeldPosition(int clientId) {
    Slot& slot = slots[clientId];
    slot.positionHeld = false;
    const std::shared_ptr<Player>& player = slot.player;
    if (!player) return;
    // Into debt when the bucket is empty: the latest position must arrive,
    // and the debt holds back the relays at once that would follow it.
    slot.positions.take(1, budgetNow());
    broadcastPosition(Protocol::buildPlayerPosition(clientId, Protocol::POSITION_RELAY, player->x, player->y,
                                                    player->z, player->yaw, player->pitch),
                      clientId);
}

void Server::handleChat(int clientId, Packet& packet) {
    // A command may kick or ban its own sender and so empty the slot; this
    // share keeps the record whole until the reply has gone out.
    const std::shared_ptr<Player> player = slots[clientId].player;
    const std::string text = packet.readString();
    const std::string relay = player->username + ": " + text;
    // An operator's lines and commands always go: a script that says forty
    // lines and then kicks someone must see its kick done.
    if (!adminSystem->isAdmin(clientId)) {
        Slot& slot = slots[clientId];
        const int64_t now = budgetNow();
        const ChatBudget::ServerPart part{chatShare, static_cast<double>(relay.size()), chatDrawing(clientId, now)};
        if (!slot.share.chat.admit(text, now, part)) {
            // Once per run of dropped lines; private, like a command's
            // reply: only a player with the level.
            if (!slot.chatDropTold && player->levelSent) {
                network->sendPacket(clientId, Protocol::buildChatMessage(kChatDroppedNotice));
            }
            slot.chatDropTold = true;
            return;
        }
        slot.chatDropTold = false;
    }
    Logger::logf(Logger::INFO, "[CHAT] <%s> %s\n", loggedName(player->username).c_str(), text.c_str());

    if (!commandHandler->executeCommand(text, clientId, false)) {
        broadcast(Protocol::buildChatMessage(relay));
        return;
    }
    const std::string reply = commandHandler->getReturnText();
    if (reply.empty()) return;
    const Packet message = Protocol::buildChatMessage("&e" + reply);
    if (commandHandler->getTextVisible()) {
        if (player->levelSent) network->sendPacket(clientId, message);
    } else {
        broadcast(message);
    }
}

void Server::sendBlockUpdate(int x, int y, int z, int tileId) {
    const Packet update = Protocol::buildBlockUpdate(x, y, z, tileId);
    broadcast(update);
    transfer->recordBlockUpdate(update);
}

// ---- Level and spawn requests ----

void Server::handleRequestLevel(int clientId) { transfer->requestLevel(slots[clientId].player); }

void Server::handleRequestSpawn(int clientId) {
    network->sendPacket(clientId,
                        Protocol::buildSpawnPosition(level->spawnX, level->spawnY, level->spawnZ, level->spawnRot));
    // The record's own name, level or not: a player who asks before its
    // level is still named to the others.
    broadcast(Protocol::buildChatMessage("&e" + slots[clientId].player->username + " joined the game"));
}

void Server::updateSpawnPosition() {
    for (const Slot& slot : slots) {
        if (slot.player && slot.player->levelSent) handleRequestSpawn(slot.player->id);
    }
}

// ---- What the level transfer uses ----

void Server::sendLevel(int clientId, const Network::SharedFrame& image, const std::vector<Network::Slice>& backlog) {
    network->sendLevel(clientId, image, backlog);
}

void Server::pauseReading(int clientId) { network->pauseReading(clientId); }

void Server::resumeReading(int clientId) { network->resumeReading(clientId); }

bool Server::inSlot(const Player& player) { return slots[player.id].player.get() == &player; }

bool Server::takeLevelRequest(int clientId, int64_t nowNanos) {
    return slots[clientId].share.levels.tryTake(1, nowNanos);
}

WorkerPool& Server::compressionWorkers() { return *compressionPool; }

void Server::markLevelSent(Player& player) {
    if (player.levelSent) return;
    player.levelSent = true;
    for (const Slot& slot : slots) {
        Player* other = slot.player.get();
        if (!other || other == &player || !other->levelSent) continue;
        if (!other->announcedTo.test(player.id)) {
            network->sendPacket(player.id, addPlayerPacket(*other), other->id);
            other->announcedTo.set(player.id);
        }
        if (!player.announcedTo.test(other->id)) {
            network->sendPacket(other->id, addPlayerPacket(player), player.id);
            player.announcedTo.set(other->id);
        }
    }
}

Packet Server::addPlayerPacket(const Player& player) {
    return Protocol::buildAddPlayer(player.id, player.username, player.x, player.y, player.z, player.yaw,
                                    player.pitch);
}

// ---- Lookups and sends ----

const std::vector<int>& Server::collectRecipients(int exceptId) {
    recipients.clear();
    for (const Slot& slot : slots) {
        const Player* player = slot.player.get();
        if (player && player->levelSent && player->id != exceptId) recipients.push_back(player->id);
    }
    return recipients;
}

const std::vector<int>& Server::broadcast(const Packet& packet, int exceptId, int subject) {
    if (!collectRecipients(exceptId).empty()) network->broadcastPacket(recipients, packet, subject);
    return recipients;
}

void Server::broadcastPosition(const Packet& packet, int subject) {
    // Only to those who were told of the player: a position of an id a
    // client never heard of names nobody it knows.
    const Player& player = *slots[subject].player;
    recipients.clear();
    for (const Slot& slot : slots) {
        const Player* other = slot.player.get();
        if (other && other->levelSent && player.announcedTo.test(other->id)) recipients.push_back(other->id);
    }
    if (!recipients.empty()) network->broadcastState(recipients, subject, packet);
}

int Server::chatDrawing(int clientId, int64_t nowNanos) {
    int drawing = 1;
    for (int id = 0; id < CLIENT_SLOTS; ++id) {
        if (id != clientId && slots[id].address && slots[id].share.chat.drawing(nowNanos)) ++drawing;
    }
    return drawing;
}

void Server::post(std::function<void()> task) {
    {
        MutexLock lock(postedMutex);
        // Nobody would run it.
        if (!postedOpen) return;
        posted.push_back(std::move(task));
    }
    // The stopped transport ignores the wake.
    network->wake();
}

void Server::runPosted() {
    std::vector<std::function<void()>> tasks;
    {
        MutexLock lock(postedMutex);
        tasks.swap(posted);
    }
    // One task's failure must not lose the ones behind it.
    for (const auto& task : tasks) {
        try {
            task();
        } catch (...) {
            logLoopFailure();
        }
    }
}

void Server::closePosted() {
    {
        MutexLock lock(postedMutex);
        postedOpen = false;
        posted.clear();
    }
    postedRun.notifyAll();
}

bool Server::runOnLoop(std::function<void()> task) {
    // Set on the loop once the task has run, read here; both under
    // postedMutex. Shared, since a loop that ends may drop the task unrun.
    auto ran = std::make_shared<bool>(false);
    {
        MutexLock lock(postedMutex);
        if (!postedOpen) return false;
        posted.push_back([this, ran, task = std::move(task)] {
            // Caught here, so that the caller hears of the end either way.
            try {
                task();
            } catch (...) {
                logLoopFailure();
            }
            {
                MutexLock done(postedMutex);
                *ran = true;
            }
            postedRun.notifyAll();
        });
    }
    network->wake();
    MutexLock lock(postedMutex);
    while (!*ran && postedOpen) postedRun.wait(postedMutex);
    return *ran;
}

std::shared_ptr<Player> Server::findRecord(int clientId) {
    if (clientId < 0 || clientId >= static_cast<int>(slots.size())) return nullptr;
    return slots[clientId].player;
}

// ---- Budgets ----

int64_t Server::budgetNow() const {
    if (budgetClock) return budgetClock();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool Server::mayLogAbout(int clientId) {
    if (clientId < 0 || clientId >= static_cast<int>(slots.size()) || !slots[clientId].address) return true;
    LogBudget& budget = slots[clientId].address->log;
    const int64_t now = budgetNow();
    if (const int64_t due = budget.takeDue(now)) logHeldBack(network->getClientIp(clientId), due);
    return budget.admit(now);
}

bool Server::mayLogAbout(const std::string& address) {
    const int64_t now = budgetNow();
    LogBudget& budget = addresses.at(address, now).log;
    logHeldBack(address, budget.takeDue(now));
    return budget.admit(now);
}

bool Server::mayLogRefusal(const std::string& address) {
    AddressBudgets& record = addresses.at(address, budgetNow());
    if (record.refusalLogged) return mayLogAbout(address);
    // The first says the address is being refused, whatever else it did.
    record.refusalLogged = true;
    return true;
}

void Server::logHeldBack(const std::string& address, int64_t count) {
    if (count <= 0) return;
    Logger::logf(Logger::WARNING, "Held back %lld log lines about %s\n", static_cast<long long>(count),
                 address.c_str());
}

std::string Server::loggedName(const std::string& name) {
    if (name.size() <= kLoggedNameBytes) return name;
    return name.substr(0, kLoggedNameBytes) + "... (" + std::to_string(name.size()) + " bytes)";
}

void Server::relayHeldPositions() {
    for (int id = 0; id < static_cast<int>(slots.size()); ++id) {
        if (slots[id].positionHeld) relayHeldPosition(id);
    }
}

void Server::checkBudgetIntervals() {
    const int64_t now = budgetNow();
    // A summary is due at the end of an interval; a second late is soon
    // enough, and the table is looked over no more often than that.
    if (!lastAddressCheck || now - *lastAddressCheck >= 1'000'000'000) {
        lastAddressCheck = now;
        addresses.forEach([now](const std::string& address, AddressBudgets& record) {
            logHeldBack(address, record.log.takeDue(now));
        });
        addresses.sweep(now);
    }
    transfer->onPass(now);
}

std::shared_ptr<Player> Server::findSent(int clientId) {
    std::shared_ptr<Player> player = findRecord(clientId);
    return player && player->levelSent ? player : nullptr;
}

void Server::sendMsgToPlayer(int clientId, std::string text) {
    if (findSent(clientId)) network->sendPacket(clientId, Protocol::buildChatMessage(text));
}

void Server::sendMsgToAll(std::string text) {
    broadcast(Protocol::buildChatMessage(text));
}

void Server::sendPacket(int clientId, const Packet& packet) { network->sendPacket(clientId, packet); }

void Server::disconnectClient(int clientId, const std::string& reason, uint16_t code) {
    network->disconnectClient(clientId, reason, code);
}

void Server::setSpawn(int x, int y, int z, int rotation) {
    level->setSpawnPos(x, y, z, rotation);
    updateSpawnPosition();
}

std::tuple<float, float, float> Server::getClientPos(int clientId) {
    const std::shared_ptr<Player> player = findSent(clientId);
    if (!player) return {0.0f, 0.0f, 0.0f};
    return {player->x, player->y, player->z};
}

std::pair<float, float> Server::getClientRot(int clientId) {
    const std::shared_ptr<Player> player = findSent(clientId);
    if (!player) return {0.0f, 0.0f};
    return {player->yaw, player->pitch};
}

std::string Server::getClientUsername(int clientId) {
    const std::shared_ptr<Player> player = findSent(clientId);
    return player ? player->username : std::string();
}

std::string Server::getClientIp(int clientId) {
    const std::shared_ptr<Player> player = findSent(clientId);
    return player ? player->ip : std::string();
}

int Server::findClientByUsername(const std::string& name) {
    for (const Slot& slot : slots) {
        const Player* player = slot.player.get();
        if (player && player->levelSent && player->username == name) return player->id;
    }
    return -1;
}

int Server::getPlayersCount() { return playersCount.load(); }

void Server::publishPlayerCount() {
    int count = 0;
    for (const Slot& slot : slots) {
        if (slot.player && !slot.player->username.empty()) ++count;
    }
    playersCount.store(count);
}

std::string Server::getSalt() { return salt; }

void Server::toggleSolid() {
    solid = !solid;
}

bool Server::getSolid() {
    return solid;
}
