#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "admin/AdminServer.h"
#include "common/BackgroundWriter.h"
#include "common/Mutex.h"
#include "common/Packet.h"
#include "common/StopSignal.h"
#include "common/ThreadRole.h"
#include "network/INetworkHandler.h"
#include "network/Network.h"
#include "platform/Console.h"
#include "server/AddressBook.h"
#include "server/FairShare.h"
#include "server/LevelTransfer.h"
#include "server/Player.h"
#include "server/TokenBucket.h"
#include "world/LevelServer.h"
#include "world/Timer.h"

class AdminSystem;
class CommandHandler;
class Config;
class Heartbeat;
class Level;
class WorkerPool;

// The game server: it owns the level, its tick clock and the transport, keeps
// the table of logged-in players, answers every packet of the game protocol
// and runs the four worker threads (server loop, heartbeat, console, and
// the writer of its files). There is one, a local object of main. Its state
// is its own: everything else reaches it through the operations below, the
// transport through the callbacks and the administration through
// AdminServer.
//
// Ownership. The game state (the level, the player slots with their
// budgets, the solid switch, the level transfer, the transport, and what
// `commandHandler` and `adminSystem` hold) is the server loop's alone: it
// ticks the level, runs every transport callback and every command, and
// applies whatever other threads hand it. Nothing else touches it, so no
// lock guards it and nothing that holds one can stall the game. The fields
// below are GUARDED_BY the loop's role (serverLoop, common/ThreadRole.h),
// and the transport's callbacks and the AdminServer operations require it,
// so clang's -Wthread-safety checks that only the loop's code reaches them.
// The other threads only hand work over:
//   - the console thread reads lines and posts each to the loop, which runs
//     it as a command; "stop" raises the stop request that SIGTERM raises;
//   - the loop copies the level every kLevelSaveInterval and hands the copy
//     to the writer (common/BackgroundWriter.h), which also writes the
//     lists and the listing service's address;
//   - the heartbeat thread reads the player count the loop publishes
//     (an atomic) and the salt, which never changes;
//   - the worker pools hand their results back with post.
// Before the loop starts, start() prepares the state on the main thread;
// after the loop has ended, the main thread's shut-down saves the level.
// Each plays the role for that time. The one lock that remains,
// `postedMutex`, guards the tasks handed over and is never held across a
// call that can block. Config has a lock of its own.
//
// Work that must not hold up the server loop runs on worker pools: the
// compression of the level image and the session verification's request to
// the listing web service. A worker touches none of the guarded state; it
// hands its result back with post(), and the server loop applies it within
// its next pass. While a client waits for such a result,
// its further packets stay unread in the transport (Network::pauseReading),
// so they are handled afterwards, in order, as if the wait had not been.
//
// Budgets. What clients may make the server do is bounded far beyond what
// a player at the game's pace asks for, so that a client flooding one kind
// of packet costs the others little, and keyed to what a client cannot
// renew at will: each connection's chat, block-change, spawn and
// level-request budgets are kept by its peer address when it ends and taken
// over by the next connection from there, and logins and the log lines a
// client can cause again and again have budgets per address, logins by
// seat (AddressBook), so reconnecting refills nothing while many players
// behind one address are each served as one; positions are relayed at a
// bounded rate per connection, the latest one held for the next tick beyond
// it; block changes are bounded per level tick and slot besides; and all
// chat together has a server-wide share, split fairly among those who chat
// (FairShare), so that every client's burst at once still fits the
// transport's bound on a reader (network/Network.h) and no flood of others
// refuses a player its own part.
// An operator's lines, commands and block changes are never limited by a
// budget, nor are the console's. The budgets run by the monotonic clock (a
// test steps a clock of its own).
//
// The level transfer serves every joiner at once: the newest level image,
// then the block updates made since it, then live play. It is a
// LevelTransfer of the server's own, which reaches the transport, the slots
// and the budgets through the server (LevelTransfer::Host, private here).
class Server : public INetworkHandler, public LevelServer, public AdminServer, private LevelTransfer::Host {
public:
    // Makes the 20 Hz timer, an empty level pointing back to this server and
    // the level transfer that serves it, draws the per-run salt and makes
    // CLIENT_SLOTS empty player slots.
    // Touches neither the file system nor the network. The server's files
    // (level.dat, the lists, externalurl.txt) live in folder, the working
    // directory when it is the empty path; the log lines name them without
    // the folder. The console thread reads its commands from console (not
    // owned; outlives the server) and calls requestStop on "stop". The level
    // ticks by tickClock (nanoseconds, see Timer::Clock); by the wall clock
    // when it is empty, as everywhere but in tests that step the time. The
    // budgets run by budgetClock, by the monotonic clock when it is empty;
    // tests step the two apart.
    Server(std::shared_ptr<Config> config, std::filesystem::path folder,
           platform::ConsoleInput& console = platform::standardInput(),
           std::function<void()> requestStop = platform::requestStop, Timer::Clock tickClock = {},
           Timer::Clock budgetClock = {});
    // Runs stop() (no effect after an orderly shut-down or a failed start),
    // so no thread outlives the members.
    ~Server();

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Main thread. Prepares the level, creates the transport, the heartbeat,
    // the command handler and the administration system, starts the transport
    // and the four threads. Returns true when the server runs (at once when it
    // already ran); false, with no thread started and the server not running,
    // when the transport could not start, when level.dat could not be read
    // (no permission, an I/O error) or holds a level too large for
    // LEVEL_DATA, or when an unusable level.dat could not be moved aside (the
    // server would play a world it cannot keep). level.dat is then as it
    // was.
    bool start() EXCLUDES(serverLoop);
    // Main thread. Clears the running flag and, when it was set, runs the
    // shut-down sequence: stops the transport, joins the worker threads,
    // lets the writer finish and saves the level. Returns whether that last
    // save wrote level.dat; true, doing nothing, when the server does not
    // run.
    bool stop() EXCLUDES(serverLoop);
    // Main thread. The orderly end, when the operator asks for it ("stop" at
    // the console, SIGTERM, Ctrl+C): saves the level, then stop(), whose
    // result it returns.
    bool shutDown() EXCLUDES(serverLoop);
    // False before start and once stop has begun. Any thread.
    bool isRunning() const override { return running; }

    // Any thread but the server loop. Runs task on the server loop, playing
    // its role, within the loop's next pass, and waits until it has run.
    // Returns false, without running it, when the loop does not run (not
    // started yet, or ended by the shut-down); what the caller wanted is
    // then the shut-down's to do, or nobody's. An exception the task throws
    // is logged as one in the server loop.
    bool runOnLoop(std::function<void()> task) EXCLUDES(serverLoop, postedMutex);

    // The level is copied and handed to the writer this often, the first
    // time as the loop starts.
    static constexpr std::chrono::seconds kLevelSaveInterval{120};

    // ---- Transport callbacks (server loop) ----

    // Starts the connection's position budget, lends it its share of its
    // address's budgets, and sends SERVER_INFO.
    void onConnect(int clientId) override REQUIRES(serverLoop);
    // Empties the slot and leaves the connection's budgets to its address.
    // The departure goes to everyone who was told of the arrival, level or
    // not, and, for a player who had the level, to everyone who has it, with
    // a chat line.
    void onDisconnect(int clientId) override REQUIRES(serverLoop);
    // Hands the packet to its handler by id; LOGIN always, every other packet
    // only when the client has a record. Never lets an exception out.
    void onPacket(int clientId, Packet& packet) override REQUIRES(serverLoop);

    // The level reports every stored change here; sent as BLOCK_UPDATE to
    // every player who has the level, and handed to the level transfer for
    // the joiners behind its image (LevelTransfer::recordBlockUpdate).
    // Server loop, which alone changes the level once it runs: the level's
    // interface cannot name the role (the level knows nothing of threads),
    // so this states it.
    void sendBlockUpdate(int x, int y, int z, int tileId) override REQUIRES(serverLoop);

    // ---- What the administration components use (AdminServer) ----
    // Only players whose level has been sent count; a missing one gives
    // zeros, the empty text or -1. Server loop (a chat or console command, a
    // login check), or the caller alone while no loop runs; getPlayersCount
    // and getSalt from any thread.

    void sendMsgToPlayer(int clientId, std::string text) override REQUIRES(serverLoop);
    void sendMsgToAll(std::string text) override REQUIRES(serverLoop);
    void sendPacket(int clientId, const Packet& packet) override REQUIRES(serverLoop);
    void disconnectClient(int clientId, const std::string& reason, uint16_t code) override REQUIRES(serverLoop);
    std::tuple<float, float, float> getClientPos(int clientId) override REQUIRES(serverLoop);
    std::pair<float, float> getClientRot(int clientId) override REQUIRES(serverLoop);
    std::string getClientUsername(int clientId) override REQUIRES(serverLoop);
    std::string getClientIp(int clientId) override REQUIRES(serverLoop);
    int findClientByUsername(const std::string& name) override REQUIRES(serverLoop);
    // Level::setSpawnPos, then updateSpawnPosition.
    void setSpawn(int x, int y, int z, int rotation) override REQUIRES(serverLoop);
    // Every logged-in player, with or without the level, as the server loop
    // last published it. Any thread.
    int getPlayersCount() override;
    // A copy of the salt; never changes after construction. Any thread.
    std::string getSalt() override;
    void toggleSolid() override REQUIRES(serverLoop);
    bool getSolid() override REQUIRES(serverLoop);

    // Block changes one connection may make in one level tick; the rest of
    // that tick's are refused, and the cell of each refused change is sent
    // back to that client alone as it is. Measured with
    // bench/TickQueueMeasure.cpp: a player digging at 5 or even 20 blocks a
    // second makes at most one change a tick, so 32 leaves room for well
    // over a second of the fastest clicking arriving at once after a stall.
    // A change inside a lake adds 6 entries to the level's tick queue, which
    // works off 200 a tick: at 32 changes a tick (192 entries) one connection
    // cannot outgrow it (30 s of that kept the queue under 1000 entries);
    // at 1000 a tick it grew by 5,800 entries a tick.
    static constexpr int kBlockChangesPerTick = 32;

    // Positions one connection has relayed at once: a token bucket of
    // kPositionsPerSecond with a burst of kPositionBurst. A client sends one
    // position a tick (20 a second), so it never waits, however its packets
    // bunch on the way; beyond the budget only the latest position is kept
    // and relayed after the next level tick, which takes a token too (into
    // debt when none is left). An observer thus gets at most the burst and
    // 40 relays a second from one player (45 in any second), and the last
    // position always arrives.
    static constexpr double kPositionsPerSecond = 40;
    static constexpr double kPositionBurst = 4;
    // All chat relayed to a reader, from every client together, counted in
    // bytes of relayed text and split fairly among the connections that
    // chat (FairShare): with 121 of them at once each still has 2 KiB at
    // once and 270 bytes a second, a line of 150 characters a second. The
    // rate is ten times what 128 players chatting a line a second send. What
    // a reader's queue may be given at once is at most twice the burst
    // (FairShare says why), half the transport's hard bound on a reader,
    // whatever every client does within its own budget.
    static constexpr double kChatShareBytesPerSecond = 32 * 1024;
    static constexpr double kChatShareBurst = 256 * 1024;
    // The private reply to a chat line that a budget dropped: the budget is
    // the address's or the server's, not the line's.
    static constexpr const char* kChatDroppedNotice = "&cChat is too fast; lines are being dropped.";
    // The close reason of a login beyond its address's login rate.
    static constexpr const char* kTooManyLoginsReason = "Too many logins from this IP";
    // A user name in a log line is cut to this many bytes, with its length.
    static constexpr std::size_t kLoggedNameBytes = 32;

private:
    // ---- Packet handlers (server loop, from onPacket) ----

    // The login with its checks, session verification and announcements.
    // Defined in server/Login.cpp.
    void handleLogin(int clientId, Packet& packet) REQUIRES(serverLoop);
    void handleBlockChange(int clientId, Packet& packet) REQUIRES(serverLoop);
    // A block change of this client was refused: the client alone is sent
    // what the cell really holds, when the cell is inside the level and the
    // client has the level.
    void sendCellBack(int clientId, int x, int y, int z) REQUIRES(serverLoop);
    void handlePosition(int clientId, Packet& packet) REQUIRES(serverLoop);
    void handleChat(int clientId, Packet& packet) REQUIRES(serverLoop);
    // Queues the newest image of the level, gzip-compressed, in one
    // LEVEL_DATA, then the block updates made since it, and marks the player
    // as having the level; every later block update follows. Waits (its
    // reading paused) only while no image can be served
    // (LevelTransfer::requestLevel).
    void handleRequestLevel(int clientId) REQUIRES(serverLoop);
    // Sends SPAWN_POSITION to the client and its join line, naming the
    // player, to every player who has the level. Not limited: onPacket
    // applies the spawn budget to the client's requests.
    void handleRequestSpawn(int clientId) REQUIRES(serverLoop);
    // handleRequestSpawn for every player who has the level, in slot order.
    void updateSpawnPosition() REQUIRES(serverLoop);

    // ---- Login checks, defined in server/Login.cpp ----

    // 1 to 16 bytes, each an ASCII letter, digit or "_".
    static bool validateUsername(const std::string& name);
    // The local checks of a session key: (true, "") when it may go to the
    // listing web service, else (false, the close reason).
    std::pair<bool, std::string> validateSession(const std::string& username, const std::string& session,
                                                 int clientId) REQUIRES(serverLoop);
    // validateSession; when it refuses, the refusal's log line and close.
    bool passesSessionChecks(int clientId, const std::string& username, const std::string& session)
        REQUIRES(serverLoop);

    // Loads level.dat, or moves an unusable one aside under the first free
    // name of level.dat.bad, level.dat.bad.1, ... and generates a new level;
    // then applies enable-random-ticks. False, with an error line, when
    // level.dat cannot be read, when a loaded level is wider, deeper or
    // higher than Protocol::kMaxLevelExtent, or when the unusable file
    // cannot be moved aside.
    bool initLevel() REQUIRES(serverLoop);
    // The server loop's thread: passes until the running flag drops, each
    // caught whole should it throw, then the transport's close.
    void serverThreadMain() EXCLUDES(serverLoop);
    // One pass of the server loop: the due ticks, the budgets' intervals,
    // the level's periodic save, the posted tasks, and one wait of the
    // transport for at most the time until the next tick.
    void runPass() REQUIRES(serverLoop) EXCLUDES(postedMutex);
    // Server loop, after the level ticks of a pass that ran some: relays the
    // positions held back for the tick, in slot order.
    void relayHeldPositions() REQUIRES(serverLoop);
    // Server loop, every pass. About once a second it looks over the address
    // records: writes the log summaries that have become due, also for a
    // flood that has stopped, and forgets the records that have expired.
    // Then it begins a level image when one is due, and serves the waiting
    // level requests that can be served.
    void checkBudgetIntervals() REQUIRES(serverLoop);
    void serverInputThread() EXCLUDES(serverLoop);
    // Server loop: runs one console line as a command, logging its reply
    // or "Unknown command %s\n".
    void runConsoleCommand(const std::string& line) REQUIRES(serverLoop);
    // Logs "Saving level...", copies the level and hands the copy to the
    // writer, which writes level.dat from it.
    void saveLevel() REQUIRES(serverLoop);
    // Server loop, every pass: saveLevel once kLevelSaveInterval has passed
    // since the last and the writer has finished it.
    void saveLevelWhenDue() REQUIRES(serverLoop);
    // Server loop: the number of logged-in players, published for the
    // heartbeat after every change of the table.
    void publishPlayerCount() REQUIRES(serverLoop);
    // Fills `recipients` with every player who has the level, in slot order,
    // leaving out `exceptId` (-1 for nobody), and returns it.
    const std::vector<int>& collectRecipients(int exceptId) REQUIRES(serverLoop);
    // Sends the packet to collectRecipients(exceptId) and returns who it
    // went to (valid until the next use of `recipients`). The frame is
    // encoded once. A packet about one player (its arrival or departure)
    // names it as subject, so that it keeps its order with that player's
    // positions (Network::sendPacket).
    const std::vector<int>& broadcast(const Packet& packet, int exceptId = -1, int subject = Network::kNoSubject)
        REQUIRES(serverLoop);
    // A position relay of subject to every player who has the level and was
    // told of subject (sent its ADD_PLAYER): a reader that is behind gets
    // only the latest (Network::broadcastState).
    void broadcastPosition(const Packet& packet, int subject) REQUIRES(serverLoop);
    // How many connections draw on the server's share of chat at nowNanos,
    // clientId's counted whether or not it has drawn lately.
    int chatDrawing(int clientId, int64_t nowNanos) REQUIRES(serverLoop);

    // Any thread. Queues task to run on the server loop, playing its role
    // (so a task is written as a lambda that REQUIRES it), within its next
    // pass, and wakes the loop. Tasks run in the order they were posted;
    // what is posted after the loop has ended never runs.
    void post(std::function<void()> task) override EXCLUDES(postedMutex);
    // Server loop. Runs the tasks posted so far; one that throws is logged
    // like a failed pass, and the rest still run.
    void runPosted() REQUIRES(serverLoop) EXCLUDES(postedMutex);
    // Server loop, as it ends: no task runs any more, and whoever waits for
    // one in runOnLoop is told so.
    void closePosted() EXCLUDES(postedMutex);

    // ---- The login's second half, defined in server/Login.cpp ----

    // Server loop. The verification's answer for the login with this ticket
    // in slot clientId: admits the player, or refuses the login. Does
    // nothing when the connection ended meanwhile.
    void finishLogin(int clientId, uint64_t ticket, const std::string& username, const std::string& session,
                     bool accepted) REQUIRES(serverLoop);
    // Makes the player's record, applies the name ban and exchanges the
    // announcements.
    void admitPlayer(int clientId, const std::string& username, const std::string& session)
        REQUIRES(serverLoop);

    // ---- What the level transfer uses (LevelTransfer::Host) ----

    // The transport's calls of the same names.
    void sendLevel(int clientId, const Network::SharedFrame& image, const std::vector<Network::Slice>& backlog) override
        REQUIRES(serverLoop);
    void pauseReading(int clientId) override REQUIRES(serverLoop);
    void resumeReading(int clientId) override REQUIRES(serverLoop);
    // Whether the slot of player's id holds this very record.
    bool inSlot(const Player& player) override REQUIRES(serverLoop);
    // The level-request budget of the connection in the slot.
    bool takeLevelRequest(int clientId, int64_t nowNanos) override REQUIRES(serverLoop);
    // Sets levelSent. The first time, it also tells the player and every
    // player with the level who were not told of each other at their logins
    // (those who logged in while neither had the level) of each other, so
    // that players who join together see each other as players who join
    // one after the other do.
    void markLevelSent(Player& player) override REQUIRES(serverLoop);
    // The ADD_PLAYER that tells of player.
    static Packet addPlayerPacket(const Player& player);
    // compressionPool; exists from start until stop.
    WorkerPool& compressionWorkers() override REQUIRES(serverLoop);

    // ---- Budgets ----

    // The budgets' clock, in nanoseconds: the one given to the constructor,
    // else the monotonic clock. Any thread.
    int64_t budgetNow() const override;
    // Whether a line about what this client did may be written to the log
    // now (the LogBudget of its address); a summary that has become due is
    // written first. True for an id outside the table or a slot without a
    // connection.
    bool mayLogAbout(int clientId) override REQUIRES(serverLoop);
    // The same for a line about a connection from this address; the
    // transport asks it before its lines. Server loop.
    bool mayLogAbout(const std::string& address) override REQUIRES(serverLoop);
    // The same for the line of a refusal (at accept, or of a login): the
    // first refusal of an address is always written, the rest as
    // mayLogAbout says.
    bool mayLogRefusal(const std::string& address) override REQUIRES(serverLoop);
    // The summary line of count lines held back about an address, when
    // count is above 0.
    static void logHeldBack(const std::string& address, int64_t count);
    // A user name as log lines show it: cut to kLoggedNameBytes, with its
    // whole length after it when it was longer.
    static std::string loggedName(const std::string& name);
    // Relays the position held back for this slot, taking its token.
    void relayHeldPosition(int clientId) REQUIRES(serverLoop);

    // The record in that slot, or null for an empty slot or an id outside
    // the table.
    std::shared_ptr<Player> findRecord(int clientId) REQUIRES(serverLoop);
    // The record of a player who has the level, or null.
    std::shared_ptr<Player> findSent(int clientId) REQUIRES(serverLoop);

    // ---- Fields, in the order of their release (reverse) ----

    std::atomic<bool> running{false};  // set by start, cleared by stop (exchange)
    // Empty until start. Released last: the components below post to it.
    std::unique_ptr<BackgroundWriter> writer;
    std::shared_ptr<Heartbeat> heartbeat;  // empty until start
    std::shared_ptr<CommandHandler> commandHandler;  // empty until start
    std::shared_ptr<AdminSystem> adminSystem;        // empty until start
    std::shared_ptr<Config> config;
    const std::filesystem::path folder;  // where the server's files live
    std::unique_ptr<Level> level PT_GUARDED_BY(serverLoop);
    std::unique_ptr<Timer> timer;      // 20 ticks per second; server loop only
    std::unique_ptr<Network> network;  // empty until start
    // The worker threads; the main thread starts and joins them.
    std::thread serverThread;
    std::thread heartbeatThread;
    std::thread inputThread;
    bool solid GUARDED_BY(serverLoop) = false;  // the solid-stone switch
    std::string salt;  // decimal text of one signed 32-bit draw; set once
    // The server's side of one client slot: the player table's entry and
    // what the server counts for the connection in the slot.
    struct Slot {
        // Empty, or a share of the record whose id is the slot's index.
        std::shared_ptr<Player> player;
        // The level tick of the slot's latest block change and the changes
        // made in that tick. Kept across the connections in the slot, so that
        // connecting and logging in again does not start the count afresh.
        // Of the budgets below, only the positions start afresh with a
        // connection; the others outlive it in the address's record.
        int32_t blockChangeTick = 0;
        int blockChangeCount = 0;
        // The verification under way: its ticket, 0 for none. A new
        // connection or a departure in the slot clears it, so a late answer
        // finds no match.
        uint64_t loginTicket = 0;

        // The position budget; onConnect starts it afresh.
        TokenBucket positions{kPositionsPerSecond, kPositionBurst};
        // A position beyond the budget waits in the record for the next
        // tick; only the latest one is relayed.
        bool positionHeld = false;
        // The budgets of the connection's address, from onConnect to
        // onDisconnect; null while the slot has no connection.
        AddressBudgets* address = nullptr;
        // The connection's chat, spawn and level-request budgets, taken over
        // from its address at onConnect and left to it at onDisconnect.
        ConnectionShare share;
        // The connection was told that its lines are being dropped, and no
        // line has gone through since: it is told once per run of drops.
        bool chatDropTold = false;
    };
    // CLIENT_SLOTS slots indexed by client id.
    std::vector<Slot> slots GUARDED_BY(serverLoop);

    // What getPlayersCount reports; written by the server loop only.
    std::atomic<int> playersCount{0};
    // Raised by stop; the heartbeat thread pauses on it, so the shut-down
    // never waits out its period.
    StopSignal shutdownSignal;
    // When the loop last handed a copy of the level to the writer; empty
    // before the first.
    std::optional<std::chrono::steady_clock::time_point> lastLevelSave GUARDED_BY(serverLoop);
    platform::ConsoleInput& console;
    const std::function<void()> requestStop;
    // The budgets' clock given to the constructor; empty for the monotonic
    // clock.
    const Timer::Clock budgetClock;

    // Recipients of the broadcast under way; kept to spare an allocation per
    // broadcast.
    std::vector<int> recipients GUARDED_BY(serverLoop);

    // What other threads hand to the server loop (post, runPosted,
    // runOnLoop). postedOpen: the loop runs, or is about to (set by start),
    // and will run what is posted; cleared when it ends. postedRun wakes
    // runOnLoop when its task has run or the loop has ended.
    Mutex postedMutex;
    CondVar postedRun;
    std::vector<std::function<void()>> posted GUARDED_BY(postedMutex);
    bool postedOpen GUARDED_BY(postedMutex) = false;

    // The images, the backlog and the level requests that wait; made by
    // the constructor, right after the level it reads.
    std::unique_ptr<LevelTransfer> transfer PT_GUARDED_BY(serverLoop);

    // The budgets of every address seen lately, and the server-wide share of
    // chat; with the time the address records were last looked over for
    // summaries that are due and records that expired.
    AddressBook addresses GUARDED_BY(serverLoop);
    FairShare chatShare GUARDED_BY(serverLoop){kChatShareBytesPerSecond, kChatShareBurst};
    std::optional<int64_t> lastAddressCheck GUARDED_BY(serverLoop);

    uint64_t lastLoginTicket GUARDED_BY(serverLoop) = 0;

    // The workers; made by start, joined by stop (nothing posted after it
    // runs). Declared last so that they go first should stop not run.
    std::unique_ptr<WorkerPool> compressionPool;
    std::unique_ptr<WorkerPool> verificationPool;
};
