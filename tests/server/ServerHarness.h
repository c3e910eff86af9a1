#pragma once

// A real Server whose files live in a temporary directory, started on a
// small level and reached only the ways the program reaches it: game clients
// over loopback, its console, its public operations and the transport's
// callbacks. Its log (standard output) is collected for the tests to read,
// and shown when a test fails (LogCapture).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "GzipTestSupport.h"
#include "common/Config.h"
#include "common/Packet.h"
#include "common/Protocol.h"
#include "common/ThreadRole.h"
#include "platform/Console.h"
#include "server/Server.h"
#include "tests/common/LogCapture.h"
#include "tests/network/TestClient.h"
#include "tests/support/BoundSocket.h"
#include "tests/support/TemporaryDirectory.h"
#include "world/Level.h"

namespace servertest {

constexpr uint8_t kRock = 1;
// The small level every test starts on: rock at y = 0, air above.
constexpr int kWidth = 64;
constexpr int kHeight = 16;
constexpr int kDepth = 64;

inline size_t cellIndex(int x, int y, int z) { return (static_cast<size_t>(y) * kDepth + z) * kWidth + x; }

// Polls done until it holds or ten seconds have passed; returns whether it
// held. For conditions that nothing can signal to the test.
inline bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Times text occurs in log.
inline int countOf(const std::string& log, const std::string& text) {
    int count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
}

// A console whose lines the test types; a read waits for the next one.
class FakeConsole final : public platform::ConsoleInput {
public:
    Result readLine(std::string& line) override {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return interrupted || !lines.empty(); });
        if (interrupted) return Result::Interrupted;
        line = lines.front();
        lines.pop_front();
        return Result::Line;
    }
    void interrupt() override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            interrupted = true;
        }
        changed.notify_all();
    }
    void type(const std::string& line) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
        }
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> lines;
    bool interrupted = false;
};

// The lines the test's server logs, from the test's start on.
using logtest::LogCapture;

// Client packets.
inline Packet loginPacket(const std::string& name, const std::string& key = "") {
    Packet packet(Protocol::LOGIN);
    packet.writeByte(Protocol::VERSION);
    packet.writeString(name);
    packet.writeString(key);
    return packet;
}
inline Packet blockChangePacket(int x, int y, int z, int tile, int mode = 1) {
    Packet packet(Protocol::BLOCK_CHANGE);
    packet.writeInt(x);
    packet.writeInt(y);
    packet.writeInt(z);
    packet.writeByte(static_cast<uint8_t>(tile));
    packet.writeByte(static_cast<uint8_t>(mode));
    return packet;
}
inline Packet positionPacket(float x, float y, float z, float yaw, float pitch) {
    Packet packet(Protocol::POSITION);
    packet.writeByte(0);
    packet.writeByte(0);
    for (float value : {x, y, z, yaw, pitch}) packet.writeFloat(value);
    return packet;
}
inline Packet chatPacket(const std::string& text) {
    Packet packet(Protocol::CHAT);
    packet.writeString(text);
    return packet;
}
inline Packet bare(uint8_t id) { return Packet(id); }

// A received BLOCK_UPDATE.
struct BlockUpdate {
    int x, y, z, tile;
    bool operator==(const BlockUpdate&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const BlockUpdate& u) {
    return out << "(" << u.x << "," << u.y << "," << u.z << ")=" << u.tile;
}
inline BlockUpdate blockUpdateOf(Packet packet) {
    packet.readPos = 1;
    BlockUpdate update{};
    update.x = packet.readInt();
    update.y = packet.readInt();
    update.z = packet.readInt();
    update.tile = packet.readByte();
    return update;
}
inline std::string chatTextOf(Packet packet) {
    packet.readPos = 1;
    return packet.readString();
}
// The block array that a LEVEL_DATA carries, after checking its extents.
inline std::vector<uint8_t> levelBlocksOf(const Packet& packet) {
    const std::vector<uint8_t>& d = packet.data;
    EXPECT_GE(d.size(), 11u);
    if (d.size() < 11) return {};
    EXPECT_EQ((d[1] << 8) | d[2], kWidth);
    EXPECT_EQ((d[3] << 8) | d[4], kDepth);
    EXPECT_EQ((d[5] << 8) | d[6], kHeight);
    std::vector<uint8_t> blocks;
    EXPECT_TRUE(gziptest::gunzip(std::vector<uint8_t>(d.begin() + 11, d.end()), &blocks));
    return blocks;
}

// A game client over a real loopback connection: the upgrade, then packets.
// Every read fails the test after five seconds without data.
class GameClient {
public:
    // Connects, upgrades and reads the SERVER_INFO that every connection gets.
    explicit GameClient(int port, const char* source = "127.0.0.1") : socket(port, source) {
        socket.send(TestClient::request());
        std::string head;
        while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
            const Bytes byte = socket.read(1);
            if (byte.empty()) {
                ADD_FAILURE() << "no upgrade response after " << head;
                return;
            }
            head += static_cast<char>(byte[0]);
        }
        EXPECT_EQ(next().id, Protocol::SERVER_INFO);
    }

    void send(const Packet& packet) { socket.send(TestClient::frame(0x82, packet.data)); }
    // The packets in one write, which the server reads in one pass.
    void sendTogether(const std::vector<Packet>& packets) {
        std::vector<Bytes> frames;
        for (const Packet& packet : packets) frames.push_back(TestClient::frame(0x82, packet.data));
        socket.send(concat(frames));
    }

    // The next game packet (readPos 1); an empty one (id 0xFF, no data)
    // after a failure to read one.
    Packet next() {
        uint8_t first = 0;
        Bytes payload;
        Packet packet;
        packet.id = 0xFF;
        if (!socket.readFrame(first, payload) || first != 0x82 || payload.empty()) {
            ADD_FAILURE() << name << ": no game packet (frame byte " << static_cast<int>(first) << ")";
            return packet;
        }
        packet.id = payload[0];
        packet.data = std::move(payload);
        packet.readPos = 1;
        return packet;
    }
    // The next packet, which must have this id.
    Packet expect(uint8_t id) {
        Packet packet = next();
        EXPECT_EQ(packet.id, id) << name;
        return packet;
    }
    // Reads up to and including the first packet with this id for which
    // wanted holds; what came before goes to skipped when given.
    Packet skipTo(uint8_t id, std::vector<Packet>* skipped = nullptr,
                  const std::function<bool(const Packet&)>& wanted = {}) {
        for (;;) {
            Packet packet = next();
            if (packet.id == 0xFF || (packet.id == id && (!wanted || wanted(packet)))) return packet;
            if (skipped) skipped->push_back(packet);
        }
    }
    // The close frame that must come next: its code and reason.
    void expectClose(uint16_t code, const std::string& reason) {
        uint8_t first = 0;
        Bytes payload;
        ASSERT_TRUE(socket.readFrame(first, payload)) << name;
        ASSERT_EQ(first, 0x88) << name;
        ASSERT_GE(payload.size(), 2u);
        EXPECT_EQ((payload[0] << 8) | payload[1], code);
        EXPECT_EQ(std::string(payload.begin() + 2, payload.end()), reason);
    }

    // Logs in without a key and waits for LOGIN_ACCEPTED; returns the id.
    int login(const std::string& asName) {
        send(loginPacket(asName));
        Packet accepted = expect(Protocol::LOGIN_ACCEPTED);
        id = accepted.readByte();
        name = accepted.readString();
        EXPECT_EQ(name, asName);
        return id;
    }
    // Asks for the level; returns the LEVEL_DATA, with what came before it
    // in skipped when given.
    Packet requestLevel(std::vector<Packet>* skipped = nullptr) {
        send(bare(Protocol::REQUEST_LEVEL));
        return skipTo(Protocol::LEVEL_DATA, skipped);
    }
    // A chat line to everyone with the level, back to this client too; as
    // nothing overtakes it, what the server sent this client before it has
    // arrived once the line is back. Returns those packets. Needs the level.
    std::vector<Packet> sync() {
        const std::string text = "sync " + std::to_string(++syncs);
        send(chatPacket(text));
        std::vector<Packet> before;
        const std::string relay = name + ": " + text;
        skipTo(Protocol::CHAT_MESSAGE, &before, [&](const Packet& p) { return chatTextOf(p) == relay; });
        return before;
    }

    void close() { socket.close(); }

    TestClient socket;
    int id = -1;
    std::string name;

private:
    int syncs = 0;
};

// The ids of packets.
inline std::vector<uint8_t> idsOf(const std::vector<Packet>& packets) {
    std::vector<uint8_t> ids;
    for (const Packet& packet : packets) ids.push_back(packet.id);
    return ids;
}

// A Server started on the small level in a directory of its own, with a
// console the test types into and a level clock that moves only when the
// test says. The level ticks never run unless advanceTicks is called, so
// all block changes fall into one level tick. The budgets' clock stands
// still too, apart from the level clock, until the test moves it
// (passBudgetTime): a budget spent is not refilled, and a new level image
// waits for the image interval, until then.
class RunningServerTest : public testing::Test {
protected:
    void SetUp() override {
        directory = makeTemporaryDirectory("server-test-");
        ASSERT_FALSE(directory.empty());
        writeLevel();

        config = std::make_shared<Config>();
        config->set("listing-host", "127.0.0.1:" + std::to_string(listing.port));
        config->set("verify-names", "false");
        config->set("enable-random-ticks", "false");
        config->set("max-connections", std::to_string(maxConnections));
        config->set("max-players", std::to_string(maxPlayers));
        // Another program may take the port between the pick and the bind.
        for (int attempt = 0; attempt < 5 && !(server && server->isRunning()); ++attempt) {
            port = freePort();
            config->set("port", std::to_string(port));
            server = std::make_unique<Server>(
                config, directory, console, [this] { stopTyped = true; }, [this] { return clockNanos.load(); },
                [this] { return budgetNanos.load(); });
            server->start();
        }
        ASSERT_TRUE(server->isRunning());
    }

    void TearDown() override {
        if (server) server->stop();
        server.reset();
        if (!directory.empty()) std::filesystem::remove_all(directory);
    }

    // Runs f on the server loop, which owns what the server's lookups read
    // and what its callbacks change, and returns what f returns. f is a
    // lambda that REQUIRES the loop's role.
    template <typename F>
    auto onLoop(F&& f) {
        using Result = decltype(f());
        if constexpr (std::is_void_v<Result>) {
            EXPECT_TRUE(server->runOnLoop(std::forward<F>(f)));
        } else {
            Result result{};
            EXPECT_TRUE(server->runOnLoop([&]() REQUIRES(serverLoop) { result = f(); }));
            return result;
        }
    }

    // Logs in a client; with the level unless told otherwise.
    std::unique_ptr<GameClient> join(const std::string& name, bool withLevel = true,
                                     const char* source = "127.0.0.1") {
        auto client = std::make_unique<GameClient>(port, source);
        client->login(name);
        if (withLevel) client->requestLevel();
        return client;
    }

    // Makes the player an operator, whose chat no budget limits: for a
    // client that syncs more often than a player's budget allows while the
    // budgets' clock stands still.
    void makeOperator(GameClient& client) {
        console.type("/op " + client.name);
        client.skipTo(Protocol::CHAT_MESSAGE, nullptr,
                      [](const Packet& p) { return chatTextOf(p) == "You are now a operator"; });
    }

    // Moves the level clock on by ticks ticks and returns once the server
    // loop has run them: the loop ticks at the start of each pass, and by
    // the second of the client's round trips a pass has begun after the
    // move. client needs the level.
    void advanceTicks(GameClient& client, int ticks) {
        clockNanos += int64_t{50'000'000} * ticks;
        client.sync();
        client.sync();
    }

    // Moves the budgets' clock on. The server loop sees it at once for the
    // packets it handles next, and within one of its passes for what waits
    // on the clock (a level image, a log summary).
    void passBudgetTime(std::chrono::nanoseconds time) { budgetNanos += time.count(); }
    // Moves the budgets' clock on by the level image interval: a level
    // requested next may get a new image.
    void passImageInterval() { passBudgetTime(std::chrono::nanoseconds(LevelTransfer::kLevelImageIntervalNanos)); }

    // The path of a file in the server's directory.
    std::string pathOf(const std::string& name) const { return (directory / name).string(); }

    // The blocks of the small level, as written to level.dat.
    static std::vector<uint8_t> initialBlocks() {
        std::vector<uint8_t> blocks(static_cast<size_t>(kWidth) * kHeight * kDepth, 0);
        for (int z = 0; z < kDepth; ++z) {
            for (int x = 0; x < kWidth; ++x) blocks[cellIndex(x, 0, z)] = kRock;
        }
        return blocks;
    }

    // The max-connections setting: the connections one address may hold,
    // and the shares of its budgets. A fixture may set it before SetUp.
    int maxConnections = 16;
    // The max-players setting. A fixture may set it before SetUp.
    int maxPlayers = 16;
    LogCapture serverLog;
    ClosedPort listing;
    FakeConsole console;
    std::atomic<int64_t> clockNanos{1'000'000'000'000'000'000};
    std::atomic<int64_t> budgetNanos{2'000'000'000'000'000'000};
    // Raised by "stop" at the console, where the program's main would see
    // its stop request.
    std::atomic<bool> stopTyped{false};
    std::shared_ptr<Config> config;
    std::unique_ptr<Server> server;
    int port = 0;

private:
    void writeLevel() {
        Level level;
        level.setData(kWidth, kHeight, kDepth, initialBlocks());
        level.setSpawnPos(kWidth / 2, 2, kDepth / 2, 0);
        ASSERT_TRUE(level.save(pathOf("level.dat")));
    }

    std::filesystem::path directory;
};

}  // namespace servertest
