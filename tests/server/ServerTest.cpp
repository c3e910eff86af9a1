#include <gtest/gtest.h>

#include <algorithm>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "GzipTestSupport.h"
#include "ServerHarness.h"
#include "common/Config.h"
#include "common/Packet.h"
#include "common/Protocol.h"
#include "server/ConsoleLevelLoaderListener.h"
#include "server/ParallelGzip.h"
#include "server/Server.h"
#include "tests/common/LogCapture.h"
#include "world/Level.h"
#include "world/Random.h"

using gziptest::gunzip;
using gziptest::trailerWord;
using namespace servertest;

TEST(GzipCompressTest, EmptyInputGivesEmptyOutputNotABareHeader) {
    EXPECT_TRUE(gzipCompress({}).empty());
}

TEST(GzipCompressTest, AbcHasTheFixedHeaderAndItsChecksumAndLength) {
    const std::vector<uint8_t> stream = gzipCompress(gziptest::bytesOf("abc"));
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
        {"abc", gziptest::bytesOf("abc")},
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
        LogCapture log;
        listener.levelLoadProgress(c.percent);
        EXPECT_EQ(log.text(), c.expected);
    }
}

TEST(ConsoleLevelLoaderListenerTest, NullTextsCountAsEmpty) {
    ConsoleLevelLoaderListener listener;
    listener.beginLevelLoading("old title");
    listener.levelLoadUpdate("old status");
    listener.beginLevelLoading(nullptr);
    listener.levelLoadUpdate(nullptr);
    LogCapture log;
    listener.levelLoadProgress(50);
    EXPECT_EQ(log.text(), "[TR] [LEVELGEN]  :  50%\n");
}

// A server that is made but never started: no transport, no files, no
// threads. Its folder is one that does not exist, so that a file it made
// would fail instead of landing in the working directory.
class IdleServerTest : public testing::Test {
protected:
    FakeConsole console;
    Server server{std::make_shared<Config>(), "never-started-server", console};
};

TEST_F(IdleServerTest, ConstructionMakesAnIdleServerWithAllSlotsEmpty) {
    // No loop runs: this thread may play its role.
    ThreadRoleScope loop(serverLoop);
    EXPECT_FALSE(server.isRunning());
    EXPECT_FALSE(server.getSolid());
    EXPECT_EQ(server.getPlayersCount(), 0);
    for (int id = -1; id <= CLIENT_SLOTS; ++id) {
        SCOPED_TRACE(id);
        EXPECT_EQ(server.getClientUsername(id), "");
        EXPECT_EQ(server.getClientIp(id), "");
        EXPECT_EQ(server.getClientPos(id), std::make_tuple(0.0f, 0.0f, 0.0f));
        EXPECT_EQ(server.getClientRot(id), std::make_pair(0.0f, 0.0f));
    }
}

TEST_F(IdleServerTest, SaltIsTheDecimalTextOfOneSigned32BitNumber) {
    const std::string salt = server.getSalt();
    ASSERT_TRUE(std::regex_match(salt, std::regex("-?(0|[1-9][0-9]{0,9})"))) << salt;
    const long long value = std::stoll(salt);
    EXPECT_GE(value, -2147483648LL);
    EXPECT_LE(value, 2147483647LL);
    EXPECT_EQ(server.getSalt(), salt);
}

TEST_F(IdleServerTest, StopBeforeAnyStartDoesNothing) {
    LogCapture log;
    EXPECT_TRUE(server.stop());
    EXPECT_TRUE(server.shutDown());
    EXPECT_EQ(log.text(), "");
}

// A server started on what an operator may have left in its folder instead
// of a good level. The files it looks at and moves are the folder's, and its
// log names them as the operator knows them, without the folder.
class ServerFilesTest : public testing::Test {
protected:
    void SetUp() override {
        directory = makeTemporaryDirectory("server-files-test-");
        ASSERT_FALSE(directory.empty());
        config->set("listing-host", "127.0.0.1:" + std::to_string(listing.port));
        config->set("port", "0");  // any free port
    }
    void TearDown() override {
        if (server) server->stop();
        server.reset();
        if (!directory.empty()) std::filesystem::remove_all(directory);
    }

    static void write(const std::filesystem::path& path, const std::string& contents) {
        std::ofstream(path, std::ios::binary) << contents;
    }
    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Every entry of the folder with its contents ("<directory>" for one).
    std::map<std::string, std::string> folderContents() const {
        std::map<std::string, std::string> contents;
        for (const auto& entry : std::filesystem::directory_iterator(directory)) {
            contents[entry.path().filename().string()] = entry.is_directory() ? "<directory>" : read(entry.path());
        }
        return contents;
    }
    // Makes the server on the folder and starts it; whether it runs.
    bool start() {
        server = std::make_unique<Server>(config, directory, console, [] {});
        return server->start();
    }

    LogCapture log;
    ClosedPort listing;
    FakeConsole console;
    std::shared_ptr<Config> config = std::make_shared<Config>();
    std::filesystem::path directory;
    std::unique_ptr<Server> server;
};

TEST_F(ServerFilesTest, ALevelThatCannotBeServedOrKeptStopsTheStartAndIsNamedBare) {
    static const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        const char* line;
    } cases[] = {
        {"a level wider than a client can be sent",
         [](const std::filesystem::path& folder) {
             Level wide;
             wide.setData(65536, 1, 1, std::vector<uint8_t>(65536, 0));
             ASSERT_TRUE(wide.save((folder / "level.dat").string()));
         },
         "[ERROR] level.dat is 65536 x 1 x 1 blocks (width x depth x height); clients can be sent at most 65535 "
         "along each.\n"},
        {"an unusable level with every name to keep it under taken",
         [](const std::filesystem::path& folder) {
             std::filesystem::create_directory(folder / "level.dat");
             write(folder / "level.dat.bad", "kept before");
             for (int suffix = 1; suffix <= 999; ++suffix) {
                 write(folder / ("level.dat.bad." + std::to_string(suffix)), "");
             }
         },
         "[ERROR] Cannot move the unusable level.dat aside; not starting on a world that could not be saved.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(directory);
        std::filesystem::create_directory(directory);
        c.make(directory);
        const std::map<std::string, std::string> before = folderContents();
        const size_t logStart = log.text().size();

        EXPECT_FALSE(start());
        const std::string logged = log.text().substr(logStart);
        EXPECT_EQ(countOf(logged, "[TR] Loading level from level.dat\n"), 1) << logged;
        EXPECT_EQ(countOf(logged, c.line), 1) << logged;
        // Refused before anything was moved or written.
        EXPECT_EQ(folderContents(), before);
        server.reset();
    }
}

// The level is generated anew, at full size: a few seconds.
TEST_F(ServerFilesTest, AnUnusableLevelIsKeptUnderTheFirstFreeNameInTheFolder) {
    write(directory / "level.dat", "not a level");
    write(directory / "level.dat.bad", "kept before");

    ASSERT_TRUE(start());
    EXPECT_TRUE(log.waitFor("[WARNING] Kept the unusable level file as level.dat.bad.1\n\n"));
    EXPECT_EQ(read(directory / "level.dat.bad"), "kept before");
    EXPECT_EQ(read(directory / "level.dat.bad.1"), "not a level");
    for (const char* list : {"admins.txt", "banned.txt", "banned-ip.txt"}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(directory / list)) << list;
    }
    EXPECT_TRUE(server->stop());
    Level saved;
    ASSERT_TRUE(saved.load((directory / "level.dat").string()));
    EXPECT_EQ(saved.width, 512);
}

class ServerTest : public RunningServerTest {};

TEST_F(ServerTest, StartOnARunningServerAndASecondStopDoNothing) {
    auto alice = join("Alice");
    const size_t started = serverLog.text().size();
    EXPECT_TRUE(server->start());
    alice->sync();  // still served by the same transport
    EXPECT_EQ(countOf(serverLog.text().substr(started), "Initializing level..."), 0);
    EXPECT_EQ(countOf(serverLog.text().substr(started), "Starting network"), 0);

    server->stop();
    EXPECT_FALSE(server->isRunning());
    const std::string stopped = serverLog.text();
    EXPECT_EQ(countOf(stopped.substr(started), "Stopping server..."), 1);
    EXPECT_EQ(countOf(stopped.substr(started), "Server stopped."), 1);
    EXPECT_TRUE(server->stop());
    EXPECT_TRUE(server->shutDown());
    EXPECT_EQ(serverLog.text(), stopped);
}

TEST_F(ServerTest, LookupsSeeOnlyPlayersWhoHaveTheLevel) {
    auto alice = join("Alice", true, "127.0.0.2");
    auto waiting = join("Waiting", false);
    alice->send(positionPacket(3.5f, 2.5f, 4.5f, 10.0f, 20.0f));
    alice->sync();

    EXPECT_EQ(onLoop([&]() REQUIRES(serverLoop) { return server->getClientUsername(alice->id); }), "Alice");
    EXPECT_EQ(onLoop([&]() REQUIRES(serverLoop) { return server->getClientIp(alice->id); }), "127.0.0.2");
    EXPECT_EQ(onLoop([&]() REQUIRES(serverLoop) { return server->getClientPos(alice->id); }), std::make_tuple(3.5f, 2.5f, 4.5f));
    EXPECT_EQ(onLoop([&]() REQUIRES(serverLoop) { return server->getClientRot(alice->id); }), std::make_pair(10.0f, 20.0f));
    EXPECT_EQ(onLoop([&]() REQUIRES(serverLoop) { return server->findClientByUsername("Alice"); }), alice->id);

    for (int id : {waiting->id, 5, -1, 128}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(onLoop([&]() REQUIRES(serverLoop) { return server->getClientUsername(id); }), "");
        EXPECT_EQ(onLoop([&]() REQUIRES(serverLoop) { return server->getClientIp(id); }), "");
        EXPECT_EQ(onLoop([&]() REQUIRES(serverLoop) { return server->getClientPos(id); }), std::make_tuple(0.0f, 0.0f, 0.0f));
        EXPECT_EQ(onLoop([&]() REQUIRES(serverLoop) { return server->getClientRot(id); }), std::make_pair(0.0f, 0.0f));
    }
    EXPECT_EQ(onLoop([&]() REQUIRES(serverLoop) { return server->findClientByUsername("Waiting"); }), -1);
    // Counted from the login on, with or without the level.
    EXPECT_EQ(server->getPlayersCount(), 2);
}

TEST_F(ServerTest, FindByNameIsExactAndTakesTheLowerSlot) {
    auto first = join("Bob");
    auto second = join("Bob");
    ASSERT_LT(first->id, second->id);
    EXPECT_EQ(onLoop([&]() REQUIRES(serverLoop) { return server->findClientByUsername("Bob"); }), first->id);
    for (const char* other : {"bob", "Bo", "Bob ", ""}) EXPECT_EQ(onLoop([&]() REQUIRES(serverLoop) { return server->findClientByUsername(other); }), -1) << other;
    first->close();
    EXPECT_TRUE(eventually([&] { return onLoop([&]() REQUIRES(serverLoop) { return server->findClientByUsername("Bob"); }) == second->id; }));
}

TEST_F(ServerTest, DepartureOfPlayerWithoutTheLevelIsToldOnlyToThoseToldOfItsArrival) {
    auto watcher = join("Watcher");
    auto quiet = join("Quiet", false);
    const int quietId = quiet->id;
    watcher->sync();  // past the announcement of the login
    // Joins after Quiet's login: never told of it.
    auto later = join("Later");
    watcher->sync();

    quiet->close();
    ASSERT_TRUE(eventually([&] { return server->getPlayersCount() == 2; }));
    // The end reported again, and ids outside the table.
    onLoop([&]() REQUIRES(serverLoop) {
        for (int id : {quietId, -1, 128}) server->onDisconnect(id);
    });

    // No departure line and nothing logged, but no ghost either.
    const std::vector<Packet> seen = watcher->sync();
    ASSERT_EQ(idsOf(seen), std::vector<uint8_t>{Protocol::REMOVE_PLAYER});
    EXPECT_EQ(seen[0].data[1], quietId);
    const std::vector<uint8_t> toLater = idsOf(later->sync());
    EXPECT_EQ(std::count(toLater.begin(), toLater.end(), Protocol::REMOVE_PLAYER), 0) << "never told of it";
    EXPECT_EQ(countOf(serverLog.text(), "left the game"), 0);
    EXPECT_EQ(server->getPlayersCount(), 2);
}

TEST_F(ServerTest, APlayerWithoutTheLevelIsToldOfADepartureWhoseArrivalItWasTold) {
    auto watcher = join("Watcher");
    auto quiet = join("Quiet", false);
    quiet->expect(Protocol::ADD_PLAYER);  // the watcher, at Quiet's login
    const int watcherId = watcher->id;
    watcher.reset();
    const Packet removed = quiet->expect(Protocol::REMOVE_PLAYER);
    EXPECT_EQ(removed.data[1], watcherId);
}

// A player who logged in without the level was told to those who had it
// then, and to nobody who came after: its positions go to the former alone.
TEST_F(ServerTest, APositionGoesOnlyToThoseToldOfItsPlayer) {
    auto watcher = join("Watcher");
    auto lurker = join("Lurker", false);
    auto newcomer = join("Newcomer");
    lurker->sendTogether({positionPacket(5, 6, 7, 0, 0), chatPacket("moved")});
    const auto positionsOfLurker = [&](GameClient& client) {
        std::vector<Packet> before;
        client.skipTo(Protocol::CHAT_MESSAGE, &before, [](const Packet& p) { return chatTextOf(p) == "Lurker: moved"; });
        int count = 0;
        for (const Packet& packet : before) count += packet.id == Protocol::PLAYER_POSITION && packet.data[1] == lurker->id;
        return count;
    };
    EXPECT_EQ(positionsOfLurker(*watcher), 1);
    EXPECT_EQ(positionsOfLurker(*newcomer), 0);
}

// Players who log in together, before either has the level, are told
// nothing of each other at their logins; each is told of the other once
// both have the level, and then sees the other move. Players who log in one
// after the other are told once, at the login.
TEST_F(ServerTest, PlayersWhoLogInTogetherAreToldOfEachOtherOnceBothHaveTheLevel) {
    auto first = join("First", false);
    auto second = join("Second", false);
    std::vector<Packet> beforeLevel;
    first->requestLevel(&beforeLevel);
    EXPECT_EQ(idsOf(beforeLevel), std::vector<uint8_t>{});
    std::vector<Packet> toSecond;
    second->requestLevel(&toSecond);
    ASSERT_EQ(idsOf(second->sync()), std::vector<uint8_t>{Protocol::ADD_PLAYER});
    const std::vector<Packet> toFirst = first->sync();
    ASSERT_FALSE(toFirst.empty());
    EXPECT_EQ(toFirst[0].id, Protocol::ADD_PLAYER);
    EXPECT_EQ(toFirst[0].data[1], second->id);

    second->send(positionPacket(5, 6, 7, 0, 0));
    EXPECT_EQ(first->skipTo(Protocol::PLAYER_POSITION).data[1], second->id);

    // A third, after both: told of each at its login, and told again of
    // nobody when its level comes.
    auto third = std::make_unique<GameClient>(port);
    third->login("Third");
    std::vector<Packet> atLogin;
    third->requestLevel(&atLogin);
    EXPECT_EQ(idsOf(atLogin), (std::vector<uint8_t>{Protocol::ADD_PLAYER, Protocol::ADD_PLAYER}));
    EXPECT_EQ(idsOf(third->sync()), std::vector<uint8_t>{});
}

// A kick typed at the console runs on the server loop, like one from chat.
TEST_F(ServerTest, KickTypedAtTheConsoleEndsThePlayerAndAnnouncesIt) {
    auto alice = join("Alice");
    auto bob = join("Bob");
    const int aliceId = alice->id;
    alice->sync();  // past the announcement of Bob
    bob->sync();    // past Alice's line
    EXPECT_EQ(chatTextOf(alice->expect(Protocol::CHAT_MESSAGE)), "Bob: sync 1");

    console.type("/kick Alice");
    alice->expectClose(1000, "Kicked from server");
    Packet removed = bob->expect(Protocol::REMOVE_PLAYER);
    EXPECT_EQ(removed.readByte(), aliceId);
    EXPECT_EQ(chatTextOf(bob->expect(Protocol::CHAT_MESSAGE)), "&eAlice left the game");
    EXPECT_EQ(countOf(serverLog.text(), "[TR] Alice left the game.\n"), 1);
    EXPECT_EQ(onLoop([&]() REQUIRES(serverLoop) { return server->findClientByUsername("Alice"); }), -1);
}

// "stop" asks for the shut-down that main then runs, as for a signal.
TEST_F(ServerTest, StopTypedAtTheConsoleAsksForTheShutDownThatSavesTheLevelTwice) {
    auto alice = join("Alice");
    alice->send(blockChangePacket(7, 1, 7, kRock));
    alice->expect(Protocol::BLOCK_UPDATE);

    console.type("stop");
    ASSERT_TRUE(eventually([&] { return stopTyped.load(); }));
    EXPECT_TRUE(server->isRunning()) << "the console only asks";
    const size_t before = serverLog.text().size();
    EXPECT_TRUE(server->shutDown());
    EXPECT_FALSE(server->isRunning());
    // The shut-down's own lines, in order, whatever the heartbeat's say
    // meanwhile.
    std::istringstream lines(serverLog.text().substr(before));
    std::vector<std::string> shutDown;
    for (std::string line; std::getline(lines, line);) {
        for (const char* own : {"Saving level", "Stopping server", "Server stopped"}) {
            if (line.find(own) != std::string::npos) shutDown.push_back(line);
        }
    }
    EXPECT_EQ(shutDown, (std::vector<std::string>{"[TR] Saving level...", "[TR] Stopping server...",
                                                   "[TR] Saving level...", "[TR] Server stopped."}));
    Level saved;
    ASSERT_TRUE(saved.load(pathOf("level.dat")));
    std::vector<uint8_t> expected = initialBlocks();
    expected[cellIndex(7, 1, 7)] = kRock;
    EXPECT_EQ(saved.getBlocks(), expected);
}

TEST_F(ServerTest, PacketsOtherThanLoginNeedARecordAndUnknownIdsAreLogged) {
    auto watcher = join("Watcher");
    GameClient stranger(port);
    Packet relayedPosition = positionPacket(1, 2, 3, 4, 5);
    relayedPosition.data[0] = 0x21;
    Packet withFields(0x23);
    withFields.writeByte(1);
    withFields.writeByte(2);
    stranger.sendTogether({positionPacket(1, 2, 3, 4, 5), relayedPosition, blockChangePacket(5, 1, 5, kRock),
                           bare(Protocol::REQUEST_SPAWN), bare(Protocol::REQUEST_LEVEL), chatPacket("hi"),
                           bare(0x10), withFields, bare(0x30), bare(0xFF)});
    ASSERT_TRUE(serverLog.waitFor("Unhandled packet 0xFF"));

    const std::string log = serverLog.text();
    for (const char* line : {"[WARNING] Unhandled packet 0x10\n", "[WARNING] Unhandled packet 0x23\n",
                             "[WARNING] Unhandled packet 0x30\n", "[WARNING] Unhandled packet 0xFF\n"}) {
        EXPECT_EQ(countOf(log, line), 1) << line;
    }
    EXPECT_EQ(countOf(log, "Unhandled packet"), 4);
    EXPECT_EQ(countOf(log, "[CHAT]"), 0);
    EXPECT_EQ(countOf(log, "Compressing level data"), 1);  // the watcher's
    EXPECT_EQ(countOf(log, "xception"), 0);
    // Nothing went out for them: the stranger's next packet answers its
    // login, and the watcher hears of that login alone.
    stranger.login("Stranger");
    EXPECT_EQ(idsOf(watcher->sync()), std::vector<uint8_t>{Protocol::ADD_PLAYER});
}

namespace {

// The changes of one write, which the server loop reads in one pass and so
// within one level tick: rock at (1..count, 1, z).
std::vector<Packet> rockRow(int z, int count) {
    std::vector<Packet> packets;
    for (int x = 1; x <= count; ++x) packets.push_back(blockChangePacket(x, 1, z, kRock));
    return packets;
}

// Reads the BLOCK_UPDATEs of the cells (1..count, 1, z): rock for the first
// `stored`, air (the cell as it is, told to the sender of a refused change)
// for the rest.
void expectRowUpdates(GameClient& client, int z, int count, int stored) {
    for (int x = 1; x <= count; ++x) {
        SCOPED_TRACE(x);
        EXPECT_EQ(blockUpdateOf(client.expect(Protocol::BLOCK_UPDATE)),
                  (BlockUpdate{x, 1, z, x <= stored ? kRock : 0}));
    }
}

}  // namespace

TEST_F(ServerTest, EachConnectionHasItsOwnBoundOfChangesPerLevelTick) {
    constexpr int kBound = Server::kBlockChangesPerTick;
    auto mallory = join("Mallory");
    auto alice = join("Alice", false);
    mallory->sync();  // past the announcement of Alice's login

    std::vector<Packet> burst = rockRow(2, kBound + 10);
    burst.push_back(blockChangePacket(kWidth, 1, 2, kRock));  // outside: nothing to tell
    mallory->sendTogether(burst);
    expectRowUpdates(*mallory, 2, kBound + 10, kBound);
    EXPECT_EQ(idsOf(mallory->sync()), std::vector<uint8_t>{});

    // Another connection in the same tick, without the level.
    alice->sendTogether(rockRow(3, kBound));
    expectRowUpdates(*mallory, 3, kBound, kBound);

    // Logging in again in the same slot within the tick does not reset the
    // count.
    const int slot = mallory->id;
    mallory.reset();
    ASSERT_TRUE(eventually([&] { return server->getPlayersCount() == 1; }));
    auto again = join("Mallory");
    ASSERT_EQ(again->id, slot);
    // The changes since the level's image follow it.
    again->sync();
    again->send(blockChangePacket(1, 1, 4, kRock));
    expectRowUpdates(*again, 4, 1, 0);

    // The next level tick opens a new bound; a second refills the
    // connection's budget of changes, so the tick's bound is what binds.
    advanceTicks(*again, 1);
    passBudgetTime(std::chrono::seconds(1));
    again->sendTogether(rockRow(5, kBound + 10));
    expectRowUpdates(*again, 5, kBound + 10, kBound);
}
