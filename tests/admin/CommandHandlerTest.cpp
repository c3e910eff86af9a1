/*
 * Checks how CommandHandler splits text, which texts it takes as commands, the reply it leaves
 * behind, and what each command does to the server and to the list files. Each fixture test builds
 * a FakeAdminServer and a real AdminSystem whose three lists are created empty in a fresh
 * directory, then a handler over both. A test adds players to the fake, runs text as a player or
 * as the console, and reads getReturnText, getTextVisible, the fake's records and the files.
 * Writes reach the files only on the writer's thread, so a test drains the writer before reading a
 * file.
 */
#include "admin/CommandHandler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "admin/AdminSystem.h"
#include "common/BackgroundWriter.h"
#include "common/ThreadRole.h"
#include "common/Protocol.h"
#include "tests/admin/FakeAdminServer.h"
#include "tests/common/LogCapture.h"
#include "tests/support/TemporaryDirectory.h"

namespace fs = std::filesystem;

// Every test plays the server loop, which owns the lists: the fixture takes
// the loop's role for the length of the test. The analysis cannot tie a
// fixture to the bodies of its tests, so it is off for this file.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace {

// Only space, tab, newline, vertical tab, form feed and carriage return separate tokens, and runs
// of them count as one separator. Quotes and backslashes neither group nor escape anything, and a
// 0xA0 byte stays inside its token.
TEST(CommandHandlerParseTest, SplitsAtEveryKindOfWhiteSpace) {
    using Tokens = std::vector<std::string>;
    static const struct {
        std::string text;
        Tokens tokens;
    } cases[] = {
        {"", {}},
        {" \t\n\v\f\r", {}},
        {"/solid", {"/solid"}},
        {"  /say   hello  world  ", {"/say", "hello", "world"}},
        {"/kick\tbob\nwhy", {"/kick", "bob", "why"}},
        {"/op\vbob\f\r", {"/op", "bob"}},
        {"/say \"two words\"", {"/say", "\"two", "words\""}},
        {"/ban\\ bob", {"/ban\\", "bob"}},
        {"a\xa0" "b", {"a\xa0" "b"}},  // only the six ASCII blanks separate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CommandHandler::parseText(c.text), c.tokens) << "text: \"" << c.text << "\"";
    }
}

// The handler over a fake server and a real AdminSystem whose lists live in a
// temporary directory; the end-to-end tests cover the real server.
class CommandHandlerTest : public ::testing::Test {
protected:
    // The role is held from before SetUp until after TearDown, because the destructor runs after
    // TearDown.
    CommandHandlerTest() { serverLoop.acquire(); }
    ~CommandHandlerTest() override { serverLoop.release(); }

    // The client id of the issuing player; console runs use client id 0 instead.
    static constexpr int kPlayer = 5;

    // The AdminSystem creates the three missing files empty, so tests can check fs::is_empty on a
    // list to show that nothing was saved. The handler keeps the AdminSystem's raw address, so the
    // AdminSystem must outlive the handler.
    void SetUp() override {
        dir_ = makeTemporaryDirectory("command-test-");
        ASSERT_FALSE(dir_.empty());
        {
            // The lines about the files it creates are not the test's.
            const logtest::LogCapture quiet;
            admin_ = std::make_unique<AdminSystem>(&server_, dir_, writer_);
        }
        handler_ = std::make_unique<CommandHandler>(&server_, admin_.get());
    }
    // The handler goes first because it points at admin_. admin_ goes before the drain so that its
    // last posted saves are finished before the directory is removed.
    void TearDown() override {
        handler_.reset();
        admin_.reset();
        // The writer is done with the files before they go.
        writer_.drain();
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // A player with levelSent false is treated as absent by every lookup of the fake: no name, no
    // address and no match by username.
    void addPlayer(int id, const std::string& name, bool levelSent) {
        FakeAdminServer::Player player;
        player.name = name;
        player.levelSent = levelSent;
        server_.players[id] = player;
    }

    // Returns whether the handler took the text as a command. The log is captured only while the
    // command runs and is handed back only when log is given.
    bool run(const std::string& text, int clientId, bool fromConsole, std::string* log = nullptr) {
        const logtest::LogCapture capture;
        bool taken = handler_->executeCommand(text, clientId, fromConsole);
        std::string out = capture.text();
        if (log != nullptr) *log = out;
        return taken;
    }

    fs::path dir_;
    // Declared before admin_ and handler_, so it is destroyed after them; both keep its address.
    FakeAdminServer server_;
    // Before the lists' owner, which posts to it.
    BackgroundWriter writer_;
    std::unique_ptr<AdminSystem> admin_;
    std::unique_ptr<CommandHandler> handler_;
};

TEST_F(CommandHandlerTest, StartsWithEmptyVisibleReply) {
    EXPECT_EQ(handler_->getReturnText(), "");
    EXPECT_TRUE(handler_->getTextVisible());
}

// The console's /solid gives a known reply and stone state first. Each text below is then run by a
// player and by the console, and must be refused without touching that reply, the stone state or
// admins.txt. The texts cover a wrong letter case, a missing or extra argument and unknown
// commands.
TEST_F(CommandHandlerTest, TextThatIsNoCommandChangesNothing) {
    addPlayer(kPlayer, "alice", true);
    ASSERT_TRUE(run("/solid", 0, true));
    ASSERT_TRUE(server_.getSolid());
    const std::string before = handler_->getReturnText();

    static const char* const texts[] = {
        "", "   ", "\t\v\f\r\n", "hello", "say hi", "/SAY hi", "/sayhi", "/say", "/Ban bob",
        "/ban", "/ban bob carol", "/banip", "/banip bob carol", "/op", "/op bob carol", "/deop",
        "/deop bob carol", "/kick", "/kick bob two words", "/solid now", "/setspawn here", "/tp",
        "/tp bob carol", "/teleport", "/teleport bob carol", "/broadcast", "/stop", "/help",
    };
    for (const char* text : texts) {
        for (bool console : {false, true}) {
            EXPECT_FALSE(run(text, kPlayer, console)) << "text: \"" << text << "\" console " << console;
            EXPECT_EQ(handler_->getReturnText(), before) << "text: \"" << text << "\"";
            EXPECT_TRUE(handler_->getTextVisible()) << "text: \"" << text << "\"";
        }
    }
    EXPECT_TRUE(server_.getSolid());
    EXPECT_TRUE(fs::is_empty(dir_ / "admins.txt"));
}

// alice is on the list, but with levelSent false the fake reports no name for her, so the check
// fails. bob is connected and not listed. Both get the same refusal, and the call still returns
// true.
TEST_F(CommandHandlerTest, PlayerWhoIsNotAnOperatorIsRefusedOrRelayed) {
    // Listed, but without the level a player has no rights yet.
    ASSERT_TRUE(admin_->op("alice"));
    addPlayer(kPlayer, "alice", false);
    addPlayer(7, "bob", true);

    static const char* const refused[] = {
        "/op carol", "/deop alice", "/kick bob", "/kick bob why", "/ban bob", "/banip bob", "/solid",
    };
    for (int issuer : {kPlayer, 7}) {
        for (const char* text : refused) {
            EXPECT_TRUE(run(text, issuer, false)) << text;
            EXPECT_EQ(handler_->getReturnText(), "&cYou cannot use this command.") << text;
            EXPECT_TRUE(handler_->getTextVisible()) << text;
        }
        // Not commands for such a player, so chat relays them.
        EXPECT_FALSE(run("/say hello", issuer, false));
        EXPECT_FALSE(run("/broadcast hello", issuer, false));
        EXPECT_FALSE(run("/setspawn", issuer, false));
    }
    // The refusals changed nothing: the stone, the ban list, bob's connection.
    EXPECT_FALSE(server_.getSolid());
    EXPECT_TRUE(fs::is_empty(dir_ / "banned.txt"));
    EXPECT_EQ(server_.players.count(7), 1u);
    EXPECT_TRUE(server_.disconnects.empty());
}

// Replies to failures start with "&c". The "%s%i" name shows that a name is stored and echoed
// literally. ghost is not connected, so kick, ban and banip all fail.
TEST_F(CommandHandlerTest, ConsoleRunsOperatorCommandsWithTheirReplies) {
    static const struct {
        const char* text;
        const char* reply;
    } steps[] = {
        {"/op carol", "carol is now a operator"},
        {"/op carol", "&ccarol is already a operator"},
        {"/op 100%s%i", "100%s%i is now a operator"},
        {"/deop carol", "carol was deopped"},
        {"/deop carol", "&ccarol is not an operator"},
        {"/solid", "Now placing unbreakable stone"},
        {"/solid", "Now placing normal stone"},
        {"/kick ghost", "&cghost cannot be kicked"},
        {"/kick ghost why", "&cghost cannot be kicked"},
        {"/ban ghost", "&cghost is already banned or has a bad username"},
        {"/banip ghost", "&cghost is already banned by ip or has a bad username"},
    };
    for (const auto& step : steps) {
        EXPECT_TRUE(run(step.text, 0, true)) << step.text;
        EXPECT_EQ(handler_->getReturnText(), step.reply) << step.text;
        EXPECT_TRUE(handler_->getTextVisible()) << step.text;
    }
    writer_.drain();
    // carol was opped and then deopped, so the only line left is "100%s%i\n", which is 8 bytes.
    EXPECT_EQ(fs::file_size(dir_ / "admins.txt"), std::string("100%s%i\n").size());
    EXPECT_TRUE(fs::is_empty(dir_ / "banned.txt"));
}

// Rights depend on the issuer's name being on the list, compared byte for byte.
TEST_F(CommandHandlerTest, OperatorPlayerHasTheConsoleRights) {
    ASSERT_TRUE(admin_->op("alice"));
    addPlayer(kPlayer, "alice", true);
    EXPECT_TRUE(run("/solid", kPlayer, false));
    EXPECT_EQ(handler_->getReturnText(), "Now placing unbreakable stone");
    EXPECT_TRUE(run("/op dave", kPlayer, false));
    EXPECT_EQ(handler_->getReturnText(), "dave is now a operator");
    // The same name in other letter case is someone else.
    addPlayer(8, "Alice", true);
    EXPECT_TRUE(run("/solid", 8, false));
    EXPECT_EQ(handler_->getReturnText(), "&cYou cannot use this command.");
}

// The console's op sets a known reply, so the test can show that /setspawn and /tp leave it
// unchanged. /setspawn is still taken, while /tp and /teleport are not.
TEST_F(CommandHandlerTest, ConsoleCannotSetSpawnOrTeleport) {
    addPlayer(kPlayer, "alice", true);
    ASSERT_TRUE(run("/op carol", 0, true));
    std::string log;

    EXPECT_TRUE(run("/setspawn", 0, true, &log));
    EXPECT_EQ(log, "[TR] Can't set spawn from console!\n");
    EXPECT_EQ(handler_->getReturnText(), "carol is now a operator");
    EXPECT_TRUE(server_.spawns.empty());

    for (const char* text : {"/tp alice", "/teleport alice"}) {
        EXPECT_FALSE(run(text, 0, true, &log)) << text;
        EXPECT_EQ(log, "[TR] Can't teleport from console!\n") << text;
        EXPECT_EQ(handler_->getReturnText(), "carol is now a operator") << text;
    }
}

// Targets are looked up by exact name among players whose level was sent. A miss is answered to
// the issuer, and the call still counts as taken.
TEST_F(CommandHandlerTest, TeleportToAnUnknownPlayerIsAnsweredPrivately) {
    addPlayer(kPlayer, "alice", true);
    addPlayer(9, "waiting", false);  // no level yet, so not found
    static const struct {
        const char* text;
        const char* reply;
    } cases[] = {
        {"/tp ghost", "Unknown player ghost"},
        {"/teleport ghost", "Unknown player ghost"},
        {"/tp ALICE", "Unknown player ALICE"},
        {"/tp waiting", "Unknown player waiting"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(run(c.text, kPlayer, false)) << c.text;
        EXPECT_EQ(handler_->getReturnText(), c.reply) << c.text;
        EXPECT_TRUE(handler_->getTextVisible()) << c.text;
    }
}

}  // namespace

namespace {

// Returns the file's bytes, read in binary mode so line endings come through unchanged.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A kick by the console leaves an empty reply, and the player is disconnected with the given
// reason. A ban disconnects with "Banned from server". The fake erases each disconnected player,
// so later lookups miss them.
TEST_F(CommandHandlerTest, KickBanAndBanipEndTheConnectionAndRecordTheBan) {
    addPlayer(3, "bob", true);
    addPlayer(4, "carol", true);
    server_.players[4].ip = "10.0.0.4";
    addPlayer(6, "dave", true);

    ASSERT_TRUE(run("/kick bob why", 0, true));
    EXPECT_EQ(handler_->getReturnText(), "");
    ASSERT_TRUE(run("/ban carol", 0, true));
    EXPECT_EQ(handler_->getReturnText(), "carol was banned");
    ASSERT_TRUE(run("/banip dave", 0, true));
    EXPECT_EQ(handler_->getReturnText(), "dave banned by ip");

    ASSERT_EQ(server_.disconnects.size(), 3u);
    EXPECT_EQ(server_.disconnects[0].clientId, 3);
    EXPECT_EQ(server_.disconnects[0].reason, "why");
    EXPECT_EQ(server_.disconnects[1].clientId, 4);
    EXPECT_EQ(server_.disconnects[1].reason, "Banned from server");
    EXPECT_EQ(server_.disconnects[2].clientId, 6);
    for (const auto& d : server_.disconnects) EXPECT_EQ(d.code, 1000);
    writer_.drain();
    EXPECT_EQ(readFile(dir_ / "banned.txt"), "carol\n");
    EXPECT_EQ(readFile(dir_ / "banned-ip.txt"), "127.0.0.1\n");

    // An operator who kicks is told so, and of the reason when there is one.
    ASSERT_TRUE(admin_->op("alice"));
    addPlayer(kPlayer, "alice", true);
    addPlayer(7, "erin", true);
    addPlayer(8, "frank", true);
    ASSERT_TRUE(run("/kick erin", kPlayer, false));
    ASSERT_TRUE(run("/kick frank why", kPlayer, false));
    // A kick without a reason sends the issuer one line, and a kick with a reason sends a second
    // line.
    EXPECT_EQ(server_.messages, (std::vector<std::pair<int, std::string>>{
                                    {kPlayer, "&eerin was kicked"},
                                    {kPlayer, "&efrank was kicked"},
                                    {kPlayer, "&eReason: why"},
                                }));
    EXPECT_EQ(server_.players.count(7) + server_.players.count(8), 0u);
}

// Positions are truncated toward zero: 10.9, -3.5 and 7.0 become 10, -3 and 7, where flooring
// would give -4. The yaw of 90.0 becomes the spawn rotation 90. The teleport packet goes only to
// the issuer and carries the issuer's id with bob's position (1, 0, 0) and bob's rotation (0, 45).
TEST_F(CommandHandlerTest, SetspawnAndTeleportUseTheIssuersAndTheTargetsPlaces) {
    ASSERT_TRUE(admin_->op("alice"));
    addPlayer(kPlayer, "alice", true);
    server_.players[kPlayer].x = 10.9f;
    server_.players[kPlayer].y = -3.5f;
    server_.players[kPlayer].z = 7.0f;
    server_.players[kPlayer].yaw = 90.0f;
    addPlayer(8, "bob", true);
    server_.players[8].x = 1.0f;
    server_.players[8].pitch = 45.0f;

    ASSERT_TRUE(run("/setspawn", kPlayer, false));
    EXPECT_EQ(handler_->getReturnText(), "New spawn position set to 10, -3, 7");
    ASSERT_EQ(server_.spawns.size(), 1u);
    EXPECT_EQ(server_.spawns[0], std::make_tuple(10, -3, 7, 90));

    ASSERT_TRUE(run("/tp bob", kPlayer, false));
    EXPECT_EQ(handler_->getReturnText(), "Teleporting to bob");
    ASSERT_EQ(server_.packets.size(), 1u);
    EXPECT_EQ(server_.packets[0].first, kPlayer);
    const Packet expected = Protocol::buildPlayerPosition(kPlayer, Protocol::POSITION_TELEPORT, 1.0f, 0.0f, 0.0f,
                                                          0.0f, 45.0f);
    EXPECT_EQ(server_.packets[0].second.data, expected.data);
}

// A list line that starts with "#" reads back as a comment, so such an
// operator or ban would silently vanish at the next start.
TEST_F(CommandHandlerTest, NamesTheListsCannotKeepAreRefusedAndNothingIsWritten) {
    // "#X" is connected, so the refusal comes from the name check and not from a missing player.
    // No disconnect follows.
    addPlayer(3, "#X", true);
    for (const char* text : {"/op #X", "/ban #X"}) {
        ASSERT_TRUE(run(text, 0, true)) << text;
        EXPECT_EQ(handler_->getReturnText(), "&c#X cannot be saved as a list entry") << text;
    }
    EXPECT_TRUE(server_.disconnects.empty());
    EXPECT_TRUE(fs::is_empty(dir_ / "admins.txt"));
    EXPECT_TRUE(fs::is_empty(dir_ / "banned.txt"));
}

}  // namespace
