#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "GzipTestSupport.h"
#include "admin/AdminSystem.h"
#include "network/Network.h"
#include "common/Config.h"
#include "server/ConsoleLevelLoaderListener.h"
#include "common/Packet.h"
#include "server/Player.h"
#include "server/Server.h"
#include "tests/support/TemporaryDirectory.h"
#include "world/Level.h"
#include "world/Random.h"

using gziptest::bytesOf;
using gziptest::gunzip;
using gziptest::trailerWord;

TEST(GzipCompressTest, EmptyInputGivesEmptyOutputNotABareHeader) {
    EXPECT_TRUE(gzipCompress({}).empty());
}

TEST(GzipCompressTest, AbcHasTheFixedHeaderAndItsChecksumAndLength) {
    const std::vector<uint8_t> stream = gzipCompress(bytesOf("abc"));
    const std::vector<uint8_t> header = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03};
    const std::vector<uint8_t> trailer = {0xC2, 0x41, 0x24, 0x35, 0x03, 0x00, 0x00, 0x00};
    ASSERT_GE(stream.size(), 18u);
    EXPECT_EQ(std::vector<uint8_t>(stream.begin(), stream.begin() + 10), header);
    EXPECT_EQ(std::vector<uint8_t>(stream.end() - 8, stream.end()), trailer);
}

TEST(GzipCompressTest, ZlibGzipReaderRestoresEveryInput) {
    Random random(12345);
    std::vector<uint8_t> noise(300000);  // incompressible: many 32 KiB output steps
    for (uint8_t& b : noise) b = static_cast<uint8_t>(random.nextInt(256));
    std::vector<uint8_t> level(512 * 512 * 64, 0);  // the server's level size, layered
    for (size_t i = 0; i < level.size() / 2; ++i) level[i] = 1;
    for (size_t i = 0; i < level.size(); i += 4099) level[i] = static_cast<uint8_t>(i % 50);

    static const struct {
        const char* name;
        std::vector<uint8_t> data;
    } cases[] = {
        {"one byte", {0x00}},
        {"abc", bytesOf("abc")},
        {"every byte value", [] {
             std::vector<uint8_t> v(256);
             for (int i = 0; i < 256; ++i) v[i] = static_cast<uint8_t>(i);
             return v;
         }()},
        {"random noise", noise},
        {"layered 512x512x64 level", level},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> stream = gzipCompress(c.data);
        std::vector<uint8_t> restored;
        ASSERT_TRUE(gunzip(stream, &restored));
        EXPECT_EQ(restored, c.data);
        EXPECT_EQ(trailerWord(stream, 4), static_cast<uint32_t>(c.data.size()));
        EXPECT_EQ(trailerWord(stream, 8),
                  static_cast<uint32_t>(crc32_z(0, c.data.data(), c.data.size())));
    }
}

TEST(ConsoleLevelLoaderListenerTest, LogsOnlyMultiplesOfTenWithTitleAndStatus) {
    static const struct {
        int percent;
        const char* expected;
    } cases[] = {
        {0, "[TR] [LEVELGEN] Generating level : Raising.. 0%\n"},
        {10, "[TR] [LEVELGEN] Generating level : Raising.. 10%\n"},
        {100, "[TR] [LEVELGEN] Generating level : Raising.. 100%\n"},
        {5, ""},
        {99, ""},
        {-10, "[TR] [LEVELGEN] Generating level : Raising.. -10%\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.percent);
        ConsoleLevelLoaderListener listener;
        listener.beginLevelLoading("Generating level");
        listener.levelLoadUpdate("Raising..");
        testing::internal::CaptureStdout();
        listener.levelLoadProgress(c.percent);
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
    }
}

TEST(ConsoleLevelLoaderListenerTest, NullTextsCountAsEmpty) {
    ConsoleLevelLoaderListener listener;
    listener.beginLevelLoading("old title");
    listener.levelLoadUpdate("old status");
    listener.beginLevelLoading(nullptr);
    listener.levelLoadUpdate(nullptr);
    testing::internal::CaptureStdout();
    listener.levelLoadProgress(50);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[TR] [LEVELGEN]  :  50%\n");
}

// A server that is constructed but never started: no transport, no files.
// The player table is filled by hand, as the login would.
class ServerTableTest : public testing::Test {
protected:
    ServerTableTest() : server(std::make_shared<Config>()) {}

    std::shared_ptr<Player> put(int id, const std::string& name, bool levelSent) {
        auto player = std::make_shared<Player>();
        player->id = id;
        player->username = name;
        player->session = "key-" + name;
        player->x = 1.5f + id;
        player->y = 2.5f;
        player->z = 3.5f;
        player->yaw = 10.0f;
        player->pitch = 20.0f;
        player->levelSent = levelSent;
        player->ip = "127.0.0." + std::to_string(id);
        server.players[id] = player;
        return player;
    }

    Server server;
};

TEST_F(ServerTableTest, ConstructionMakesAnIdleServerWithAllSlotsEmpty) {
    EXPECT_FALSE(server.running);
    EXPECT_FALSE(server.getSolid());
    EXPECT_EQ(server.players.size(), 128u);
    for (const auto& slot : server.players) EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(server.getPlayersCount(), 0);
    EXPECT_EQ(server.network, nullptr);
}

TEST_F(ServerTableTest, SaltIsTheDecimalTextOfOneSigned32BitNumber) {
    const std::string salt = server.getSalt();
    ASSERT_TRUE(std::regex_match(salt, std::regex("-?(0|[1-9][0-9]{0,9})"))) << salt;
    const long long value = std::stoll(salt);
    EXPECT_GE(value, -2147483648LL);
    EXPECT_LE(value, 2147483647LL);
    EXPECT_EQ(server.getSalt(), salt);
}

TEST_F(ServerTableTest, LookupsSeeOnlyPlayersWhoHaveTheLevel) {
    put(2, "Alice", true);
    put(4, "Waiting", false);

    EXPECT_EQ(server.getClientUsername(2), "Alice");
    EXPECT_EQ(server.getClientIp(2), "127.0.0.2");
    EXPECT_EQ(server.getClientPos(2), std::make_tuple(3.5f, 2.5f, 3.5f));
    EXPECT_EQ(server.getClientRot(2), std::make_pair(10.0f, 20.0f));
    EXPECT_EQ(server.findClientByUsername("Alice"), 2);

    for (int id : {4, 5, -1, 128}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(server.getClientUsername(id), "");
        EXPECT_EQ(server.getClientIp(id), "");
        EXPECT_EQ(server.getClientPos(id), std::make_tuple(0.0f, 0.0f, 0.0f));
        EXPECT_EQ(server.getClientRot(id), std::make_pair(0.0f, 0.0f));
    }
    EXPECT_EQ(server.findClientByUsername("Waiting"), -1);
    // Counted from the login on, with or without the level.
    EXPECT_EQ(server.getPlayersCount(), 2);
}

TEST_F(ServerTableTest, FindByNameIsExactAndTakesTheLowerSlot) {
    put(3, "Bob", true);
    put(9, "Bob", true);
    EXPECT_EQ(server.findClientByUsername("Bob"), 3);
    EXPECT_EQ(server.findClientByUsername("bob"), -1);
    EXPECT_EQ(server.findClientByUsername("Bo"), -1);
    server.players[3].reset();
    EXPECT_EQ(server.findClientByUsername("Bob"), 9);
}

TEST_F(ServerTableTest, DisconnectOfPlayerWithoutLevelEmptiesSlotSilently) {
    const auto held = put(6, "Quiet", false);
    testing::internal::CaptureStdout();
    server.onDisconnect(6);
    server.onDisconnect(6);    // already empty
    server.onDisconnect(-1);   // outside the table
    server.onDisconnect(128);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(server.players[6], nullptr);
    EXPECT_EQ(held->username, "Quiet");  // a share held elsewhere stays whole
    EXPECT_EQ(server.getPlayersCount(), 0);
}

TEST_F(ServerTableTest, PacketsOtherThanLoginNeedARecordAndUnknownIdsAreLogged) {
    static const struct {
        std::vector<uint8_t> data;
        const char* expected;
    } cases[] = {
        {{0x01, 0, 0}, ""},                   // position
        {{0x21, 0, 0}, ""},                   // position, other id
        {{0x02, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1}, ""},  // block change
        {{0x24}, ""},                         // spawn request
        {{0x25}, ""},                         // level request
        {{0x31, 0, 2, 'h', 'i'}, ""},         // chat
        {{0x10}, "[WARNING] Unhandled packet 0x10\n"},
        {{0x23, 1, 2}, "[WARNING] Unhandled packet 0x23\n"},
        {{0x30}, "[WARNING] Unhandled packet 0x30\n"},
        {{0xFF}, "[WARNING] Unhandled packet 0xFF\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data[0]);
        Packet packet;
        packet.data = c.data;
        packet.readPos = 1;
        packet.id = c.data[0];
        testing::internal::CaptureStdout();
        server.onPacket(5, packet);
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
        EXPECT_EQ(server.players[5], nullptr);
    }
}

TEST_F(ServerTableTest, SolidSwitchFlips) {
    server.toggleSolid();
    EXPECT_TRUE(server.getSolid());
    server.toggleSolid();
    EXPECT_FALSE(server.getSolid());
}

TEST_F(ServerTableTest, StartOnARunningServerAndStopOnAnIdleOneDoNothing) {
    testing::internal::CaptureStdout();
    server.stop();  // never started: no shut-down sequence
    server.running = true;
    EXPECT_TRUE(server.start());
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(server.network, nullptr);
    EXPECT_EQ(server.heartbeat, nullptr);
    server.running = false;
}

// A transport that was never started: it knows no client, so every send is
// skipped, and the server's own bookkeeping can be watched alone.
class ServerCallbackTest : public ServerTableTest {
protected:
    ServerCallbackTest() { server.network = std::make_unique<Network>(0, &server); }
};

TEST_F(ServerCallbackTest, DepartureOfPlayerWithTheLevelIsLogged) {
    const auto held = put(3, "Alice", true);
    put(4, "Bob", true);
    testing::internal::CaptureStdout();
    server.onDisconnect(3);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[TR] Alice left the game.\n");
    EXPECT_EQ(server.players[3], nullptr);
    EXPECT_EQ(server.findClientByUsername("Alice"), -1);
    EXPECT_EQ(server.findClientByUsername("Bob"), 4);
    EXPECT_EQ(held->username, "Alice");
}

TEST_F(ServerCallbackTest, ConnectEndsARecordLeftInTheSlotFirst) {
    static const struct {
        bool levelSent;
        const char* expected;
    } cases[] = {
        {true, "[TR] Ghost left the game.\n"},
        {false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.levelSent);
        put(7, "Ghost", c.levelSent);
        testing::internal::CaptureStdout();
        server.onConnect(7);
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
        EXPECT_EQ(server.players[7], nullptr);
        EXPECT_EQ(server.getPlayersCount(), 0);
    }
}

// A LOGIN that reaches the server after its connection was closed (a console
// kick finished while the transport was handing the packet over) must make no
// record: it would count as a player and hold its name and key until the slot
// is reused. A transport that was never started has no open connection, which
// is the state such a late packet finds.
TEST_F(ServerCallbackTest, LoginFromAConnectionThatIsNoLongerOpenMakesNoRecord) {
    const std::filesystem::path previous = std::filesystem::current_path();
    const std::filesystem::path directory = makeTemporaryDirectory("server-login-test-");
    ASSERT_FALSE(directory.empty());
    std::filesystem::current_path(directory);
    server.config->set("verify-names", "false");
    testing::internal::CaptureStdout();
    server.adminSystem = std::make_shared<AdminSystem>(&server);  // empty lists in the temp directory
    testing::internal::GetCapturedStdout();

    // Version 4, the name Alice, no key: a login that would otherwise pass.
    static const std::vector<uint8_t> login = {0x00, 4, 0, 5, 'A', 'l', 'i', 'c', 'e', 0, 0};
    Packet packet;
    packet.data = login;
    packet.readPos = 1;
    packet.id = login[0];
    testing::internal::CaptureStdout();
    server.onPacket(5, packet);
    std::fflush(stdout);
    const std::string output = testing::internal::GetCapturedStdout();

    std::filesystem::current_path(previous);
    std::filesystem::remove_all(directory);
    EXPECT_EQ(server.players[5], nullptr);
    EXPECT_EQ(server.getPlayersCount(), 0);
    EXPECT_EQ(output, "");
}

// Block changes need the level and the operator lists; the lists live in a
// temporary directory of their own.
class ServerBlockChangeTest : public ServerCallbackTest {
protected:
    void SetUp() override {
        previous = std::filesystem::current_path();
        directory = makeTemporaryDirectory("server-block-test-");
        ASSERT_FALSE(directory.empty());
        std::filesystem::current_path(directory);
        testing::internal::CaptureStdout();
        server.adminSystem = std::make_shared<AdminSystem>(&server);
        testing::internal::GetCapturedStdout();
        server.level->setData(64, 4, 64, std::vector<uint8_t>(64 * 4 * 64, 0));
    }
    void TearDown() override {
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(directory);
    }

    // A BLOCK_CHANGE from the client placing rock at (x, 1, z).
    void placeRock(int clientId, int x, int z) {
        Packet packet(0x02);
        packet.writeInt(x);
        packet.writeInt(1);
        packet.writeInt(z);
        packet.writeByte(1);  // rock
        packet.writeByte(1);  // place
        packet.readPos = 1;
        server.onPacket(clientId, packet);
    }

    // How many of the cells (0..n-1, 1, z) hold rock.
    int rocksInRow(int z, int n) {
        int count = 0;
        for (int x = 0; x < n; ++x) count += server.level->getTile(x, 1, z) == 1;
        return count;
    }

    std::filesystem::path previous;
    std::filesystem::path directory;
};

TEST_F(ServerBlockChangeTest, EachConnectionHasItsOwnBoundOfChangesPerLevelTick) {
    constexpr int kBound = Server::kBlockChangesPerTick;
    put(5, "Mallory", true);
    put(6, "Alice", false);
    for (int x = 0; x < kBound + 10; ++x) placeRock(5, x, 0);
    EXPECT_EQ(rocksInRow(0, kBound + 10), kBound);
    EXPECT_EQ(server.level->getTile(kBound - 1, 1, 0), 1);
    EXPECT_EQ(server.level->getTile(kBound, 1, 0), 0);

    // Another connection in the same tick, with or without the level.
    for (int x = 0; x < kBound; ++x) placeRock(6, x, 1);
    EXPECT_EQ(rocksInRow(1, kBound), kBound);

    // Logging in again within the tick does not reset the count.
    put(5, "Mallory", true);
    placeRock(5, 0, 2);
    EXPECT_EQ(server.level->getTile(0, 1, 2), 0);

    // The next level tick opens a new bound.
    server.level->tick();
    for (int x = 0; x < kBound + 10; ++x) placeRock(5, x, 3);
    EXPECT_EQ(rocksInRow(3, kBound + 10), kBound);
}
