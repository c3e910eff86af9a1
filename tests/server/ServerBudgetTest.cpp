// What one connection may make the server do: a player at the game's pace
// is served as before, and a flood of one kind of packet is cut to its
// budget. The budgets' clock stands still unless a test moves it, so every
// count below is exact.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ServerHarness.h"
#include "common/Protocol.h"
#include "server/ChatBudget.h"
#include "server/LogBudget.h"
#include "server/Server.h"

using namespace servertest;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// A cell of air that senders change to mark a point in their stream of
// packets: the change reaches every player with the level, the sender too,
// behind whatever the packets before it caused.
constexpr int kMarkX = 60;
constexpr int kMarkZ = 60;

bool isMark(const Packet& packet) {
    const BlockUpdate update = blockUpdateOf(packet);
    return update.x == kMarkX && update.y == 1 && update.z == kMarkZ;
}

// A relayed PLAYER_POSITION: whose, which kind, and its x, which the tests
// use as the position's number.
struct Relay {
    int id;
    int kind;
    float x;
};

Relay relayOf(Packet packet) {
    packet.readPos = 1;
    Relay relay{};
    relay.id = packet.readByte();
    relay.kind = packet.readByte();
    relay.x = packet.readFloat();
    return relay;
}

Packet numberedPosition(int number) { return positionPacket(static_cast<float>(number), 2, 3, 4, 5); }

Packet spawnRequest() { return bare(Protocol::REQUEST_SPAWN); }

class ServerBudgetTest : public RunningServerTest {
protected:
    // The change that marks the end of a write; every other one puts rock
    // back to air, so each is a change and reaches everyone.
    Packet mark() { return blockChangePacket(kMarkX, 1, kMarkZ, marks++ % 2 == 0 ? kRock : 0); }

    // What reader received up to the next mark.
    static std::vector<Packet> untilMark(GameClient& reader) {
        std::vector<Packet> before;
        reader.skipTo(Protocol::BLOCK_UPDATE, &before, isMark);
        return before;
    }

    static std::vector<Packet> withId(const std::vector<Packet>& packets, uint8_t id) {
        std::vector<Packet> kept;
        for (const Packet& packet : packets) {
            if (packet.id == id) kept.push_back(packet);
        }
        return kept;
    }

    static std::vector<std::string> chatsOf(const std::vector<Packet>& packets) {
        std::vector<std::string> texts;
        for (const Packet& packet : withId(packets, Protocol::CHAT_MESSAGE)) texts.push_back(chatTextOf(packet));
        return texts;
    }

    // Lets everything sent so far reach both clients and reads it: neither
    // has anything waiting afterwards.
    static void settle(GameClient& a, GameClient& b) {
        a.sync();
        b.sync();  // past a's line too
        a.skipTo(Protocol::CHAT_MESSAGE, nullptr,
                 [&](const Packet& p) { return chatTextOf(p).rfind(b.name + ": sync ", 0) == 0; });
    }

    // Moves both clocks on, the level's and the budgets'.
    void passTime(milliseconds time) {
        clockNanos += std::chrono::nanoseconds(time).count();
        passBudgetTime(time);
    }

private:
    int marks = 0;
};

// ---- Positions ----

TEST_F(ServerBudgetTest, PositionsAtTheGamePaceAreEachRelayedAtOnce) {
    auto watcher = join("Watcher");
    auto walker = join("Walker");
    settle(*watcher, *walker);

    static const struct {
        const char* name;
        int pauseMs;    // before each write
        int perWrite;   // positions in one write
        int writes;
    } cases[] = {
        {"one a tick", 50, 1, 20},
        {"bunched by the network", 150, 3, 8},
        {"twice the game's pace", 25, 1, 20},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int write = 0; write < c.writes; ++write) {
            SCOPED_TRACE(write);
            passBudgetTime(milliseconds(c.pauseMs));
            std::vector<Packet> packets;
            std::vector<float> sent;
            for (int i = 0; i < c.perWrite; ++i) {
                packets.push_back(numberedPosition(++number));
                sent.push_back(static_cast<float>(number));
            }
            packets.push_back(mark());
            walker->sendTogether(packets);
            // The level clock stands still: anything not relayed at once
            // would not come before the mark.
            std::vector<float> relayed;
            for (const Packet& packet : untilMark(*watcher)) {
                ASSERT_EQ(packet.id, Protocol::PLAYER_POSITION);
                const Relay relay = relayOf(packet);
                EXPECT_EQ(relay.id, walker->id);
                EXPECT_EQ(relay.kind, Protocol::POSITION_RELAY);
                relayed.push_back(relay.x);
            }
            EXPECT_EQ(relayed, sent);
            // Nothing goes back to the sender.
            EXPECT_EQ(withId(untilMark(*walker), Protocol::PLAYER_POSITION).size(), 0u);
        }
        // A new level tick for the next case's marks.
        advanceTicks(*watcher, 1);
    }
}

TEST_F(ServerBudgetTest, PositionFloodIsCutToTheBudgetAndTheLatestFollowsAtTheNextTick) {
    auto watcher = join("Watcher");
    auto flooder = join("Flooder");
    settle(*watcher, *flooder);

    std::vector<Packet> packets;
    for (int number = 1; number <= 100; ++number) packets.push_back(numberedPosition(number));
    packets.push_back(mark());
    flooder->sendTogether(packets);

    std::vector<float> relayed;
    for (const Packet& packet : withId(untilMark(*watcher), Protocol::PLAYER_POSITION)) {
        relayed.push_back(relayOf(packet).x);
    }
    const int burst = static_cast<int>(Server::kPositionBurst);
    std::vector<float> first;
    for (int number = 1; number <= burst; ++number) first.push_back(static_cast<float>(number));
    EXPECT_EQ(relayed, first);
    // The record holds the latest at once, held back or not.
    EXPECT_EQ(onLoop([&] { return server->getClientPos(flooder->id); }), std::make_tuple(100.0f, 2.0f, 3.0f));

    // The next level tick relays the latest, once.
    clockNanos += 50'000'000;
    const Relay latest = relayOf(watcher->expect(Protocol::PLAYER_POSITION));
    EXPECT_EQ(latest.id, flooder->id);
    EXPECT_EQ(latest.x, 100.0f);
    EXPECT_EQ(idsOf(watcher->sync()), std::vector<uint8_t>{});
}

// A second of a flood at 200 positions a second, in writes of ten, with the
// level ticking: the watcher gets at most 50 relays, in order, and the
// flooder's latest position last.
TEST_F(ServerBudgetTest, WatcherGetsABoundedRateOfRelaysFromAFlooder) {
    auto watcher = join("Watcher");
    auto flooder = join("Flooder");
    settle(*watcher, *flooder);

    std::vector<float> relayed;
    auto collect = [&](const std::vector<Packet>& packets) {
        for (const Packet& packet : withId(packets, Protocol::PLAYER_POSITION)) relayed.push_back(relayOf(packet).x);
    };
    int number = 0;
    for (int tick = 0; tick < 20; ++tick) {
        passTime(milliseconds(50));
        std::vector<Packet> packets;
        for (int i = 0; i < 10; ++i) packets.push_back(numberedPosition(++number));
        packets.push_back(mark());
        flooder->sendTogether(packets);
        // Each write is handled before the clocks move on; the relay held
        // for a tick may come after the mark.
        collect(untilMark(*watcher));
    }
    // The tick after the last write.
    passTime(milliseconds(50));
    while (relayed.empty() || relayed.back() != static_cast<float>(number)) {
        const Packet packet = watcher->next();
        ASSERT_NE(packet.id, 0xFF) << "the latest position never came; came " << testing::PrintToString(relayed);
        collect({packet});
    }
    EXPECT_LE(relayed.size(), 50u) << testing::PrintToString(relayed);
    EXPECT_TRUE(std::is_sorted(relayed.begin(), relayed.end()));
    EXPECT_EQ(std::adjacent_find(relayed.begin(), relayed.end()), relayed.end()) << "a position relayed twice";
}

// ---- Chat ----

TEST_F(ServerBudgetTest, HumanChatIsRelayedAndLoggedInFull) {
    auto alice = join("Alice");
    auto bob = join("Bob");
    settle(*alice, *bob);

    std::vector<std::string> lines;
    for (int i = 0; i < 10; ++i) lines.push_back("a line of some length, number " + std::to_string(i));
    for (const char* quick : {"ok", "brb", "lol", "yes", "no"}) lines.push_back(quick);
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        // A line every two seconds, then five quick ones.
        passBudgetTime(i < 10 ? seconds(2) : milliseconds(300));
        alice->send(chatPacket(lines[i]));
        EXPECT_EQ(chatTextOf(bob->expect(Protocol::CHAT_MESSAGE)), "Alice: " + lines[i]);
        EXPECT_EQ(chatTextOf(alice->expect(Protocol::CHAT_MESSAGE)), "Alice: " + lines[i]);
    }
    for (const std::string& line : lines) {
        EXPECT_TRUE(serverLog.waitFor("[TR] [CHAT] <Alice> " + line + "\n")) << line;
    }
}

TEST_F(ServerBudgetTest, ChatBeyondItsBudgetIsNeitherRelayedNorRunNorLogged) {
    auto bob = join("Bob");
    auto mallory = join("Mallory");
    settle(*bob, *mallory);
    passBudgetTime(seconds(60));  // the settling lines paid for again
    const size_t logStart = serverLog.text().size();
    const int burst = static_cast<int>(ChatBudget::kLineBurst);

    // A command among the lines beyond the budget: a player who is no
    // operator would be refused, so a run command would answer.
    std::vector<Packet> packets;
    std::vector<std::string> relayed;
    for (int i = 0; i < burst + 10; ++i) {
        const std::string text = i == burst + 3 ? "/solid" : "flood " + std::to_string(i);
        packets.push_back(chatPacket(text));
        if (i < burst) relayed.push_back("Mallory: " + text);
    }
    packets.push_back(mark());
    mallory->sendTogether(packets);

    EXPECT_EQ(chatsOf(untilMark(*bob)), relayed);
    std::vector<std::string> own = relayed;
    own.push_back(Server::kChatDroppedNotice);
    EXPECT_EQ(chatsOf(untilMark(*mallory)), own);
    EXPECT_TRUE(serverLog.waitFor("[TR] [CHAT] <Mallory> flood " + std::to_string(burst - 1) + "\n"));
    EXPECT_EQ(countOf(serverLog.text().substr(logStart), "[CHAT] <Mallory>"), burst);
    EXPECT_EQ(countOf(serverLog.text(), "/solid"), 0);

    // Half a second pays for one line; the next is dropped, and as a line
    // went through between, the sender is told again.
    passBudgetTime(milliseconds(500));
    mallory->sendTogether({chatPacket("one more"), chatPacket("and another"), mark()});
    EXPECT_EQ(chatsOf(untilMark(*bob)), std::vector<std::string>{"Mallory: one more"});
    EXPECT_EQ(chatsOf(untilMark(*mallory)),
              (std::vector<std::string>{"Mallory: one more", Server::kChatDroppedNotice}));
}

// 30 KB lines as fast as they go, for five seconds: the watcher gets one of
// them, far below 256 KB, and the log one line of it.
TEST_F(ServerBudgetTest, LongLinesAreBoundedInBytes) {
    auto bob = join("Bob");
    auto mallory = join("Mallory");
    settle(*bob, *mallory);
    passBudgetTime(seconds(60));  // the settling lines paid for again
    const size_t logBefore = serverLog.text().size();

    const std::string line(30000, 'w');
    size_t chatBytes = 0;
    std::vector<std::string> toMallory;
    for (int second = 0; second < 5; ++second) {
        std::vector<Packet> packets(10, chatPacket(line));
        packets.push_back(mark());
        mallory->sendTogether(packets);
        for (const std::string& text : chatsOf(untilMark(*bob))) chatBytes += text.size();
        for (const std::string& text : chatsOf(untilMark(*mallory))) toMallory.push_back(text.substr(0, 20));
        passBudgetTime(seconds(1));
    }
    EXPECT_EQ(chatBytes, line.size() + 9) << "one line with its \"Mallory: \"";
    EXPECT_LE(chatBytes, 256u * 1024);
    // Its own line back, and the notice once.
    const std::vector<std::string> expected = {("Mallory: " + line).substr(0, 20),
                                               std::string(Server::kChatDroppedNotice).substr(0, 20)};
    EXPECT_EQ(toMallory, expected);
    EXPECT_EQ(countOf(serverLog.text().substr(logBefore), "[CHAT] <Mallory>"), 1);
    // One line cut at 2047 characters, and little else.
    EXPECT_LT(serverLog.text().size() - logBefore, 4096u);
}

// ---- Spawn requests ----

TEST_F(ServerBudgetTest, SpawnRequestsAreAnsweredAboutOnceASecond) {
    auto watcher = join("Watcher");
    auto mallory = join("Mallory");
    settle(*watcher, *mallory);
    const std::string joinLine = "&eMallory joined the game";

    // A client asks once before its level and once after it: both answered.
    auto carol = std::make_unique<GameClient>(port);
    carol->login("Carol");
    carol->send(spawnRequest());
    carol->skipTo(Protocol::SPAWN_POSITION);
    carol->requestLevel();
    carol->send(spawnRequest());
    carol->expect(Protocol::SPAWN_POSITION);
    EXPECT_EQ(chatTextOf(carol->expect(Protocol::CHAT_MESSAGE)), "&eCarol joined the game");

    // Five seconds of fifty requests a write, a write a second.
    int spawns = 0;
    int joinLines = 0;
    for (int second = 0; second <= 5; ++second) {
        SCOPED_TRACE(second);
        if (second > 0) passBudgetTime(seconds(1));
        std::vector<Packet> packets(50, spawnRequest());
        packets.push_back(mark());
        mallory->sendTogether(packets);
        const int spawnsBefore = spawns;
        spawns += static_cast<int>(withId(untilMark(*mallory), Protocol::SPAWN_POSITION).size());
        for (const std::string& text : chatsOf(untilMark(*watcher))) joinLines += text == joinLine ? 1 : 0;
        // The first second takes the burst of two, each later one one.
        EXPECT_EQ(spawns - spawnsBefore, second == 0 ? 2 : 1);
    }
    EXPECT_EQ(joinLines, spawns);
    EXPECT_LE(joinLines, 10);

    // "/setspawn" answers for every player, whatever their budgets: Mallory
    // has none left, yet gets the new spawn.
    console.type("/op Mallory");
    EXPECT_EQ(chatTextOf(mallory->skipTo(Protocol::CHAT_MESSAGE, nullptr,
                                         [](const Packet& p) { return chatTextOf(p) == "You are now a operator"; })),
              "You are now a operator");
    mallory->sendTogether({spawnRequest(), spawnRequest(), spawnRequest(), chatPacket("/setspawn"), mark()});
    const std::vector<Packet> answered = untilMark(*mallory);
    EXPECT_EQ(withId(answered, Protocol::SPAWN_POSITION).size(), 1u);
    ASSERT_FALSE(chatsOf(answered).empty());
    EXPECT_EQ(chatsOf(answered).back().rfind("&eNew spawn position set to ", 0), 0u) << chatsOf(answered).back();
}

// ---- Log lines ----

TEST_F(ServerBudgetTest, UnknownPacketsBeforeLoginAreLoggedInFullThenCounted) {
    GameClient stranger(port);
    std::vector<Packet> packets(100, bare(0x10));
    packets.push_back(loginPacket("Stranger"));
    stranger.sendTogether(packets);
    // Logins are always logged: the login is answered once the hundred
    // packets before it have been handled.
    Packet accepted = stranger.expect(Protocol::LOGIN_ACCEPTED);
    const int id = accepted.readByte();
    const std::string lineAbout = "[WARNING] Unhandled packet 0x10\n";
    EXPECT_TRUE(serverLog.waitFor("[TR] Login request: Stranger (v4)\n"));
    EXPECT_EQ(countOf(serverLog.text(), lineAbout), LogBudget::kLinesInFull);

    // The summary comes at the end of the interval, though nothing more
    // comes from the client.
    passBudgetTime(seconds(10));
    const std::string summary = "[WARNING] Held back " + std::to_string(100 - LogBudget::kLinesInFull) +
                                " log lines about client " + std::to_string(id) + "\n";
    ASSERT_TRUE(serverLog.waitFor(summary)) << summary;
    EXPECT_EQ(countOf(serverLog.text(), "[WARNING] Held back"), 1);

    // An interval without a line held back ends the holding back: the next
    // line is written in full, with no second summary.
    passBudgetTime(seconds(10));
    stranger.sendTogether({bare(0x10), bare(Protocol::REQUEST_LEVEL)});
    stranger.skipTo(Protocol::LEVEL_DATA);
    EXPECT_TRUE(serverLog.waitFor("Sent level data"));
    EXPECT_EQ(countOf(serverLog.text(), lineAbout), LogBudget::kLinesInFull + 1);
    EXPECT_EQ(countOf(serverLog.text(), "[WARNING] Held back"), 1);
}

// The lines that a logged-in client can repeat at will, each as a flood:
// the first lines in full, the count at the client's end, and the
// departure logged whatever the budget.
TEST_F(ServerBudgetTest, RepeatedLinesOfAPlayerAreCountedAndReportedAtItsEnd) {
    static const struct {
        const char* name;
        uint8_t id;     // what the client floods
        int count;      // how many
        int linesEach;  // log lines each causes
        const char* line;
    } cases[] = {
        {"unknown packets", 0x30, 40, 1, "[WARNING] Unhandled packet 0x30\n"},
        {"second logins", Protocol::LOGIN, 40, 1, "[WARNING] Ignored a second login from client"},
        {"level requests", Protocol::REQUEST_LEVEL, 20, 2, "Sent level data ("},
    };
    auto watcher = join("Watcher");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t start = serverLog.text().size();
        // Its own level request takes two lines of the budget.
        auto flooder = join("Flooder");
        const int id = flooder->id;
        std::vector<Packet> packets(c.count, c.id == Protocol::LOGIN ? loginPacket("Flooder") : bare(c.id));
        flooder->sendTogether(packets);
        flooder->sync();
        flooder->close();
        const std::string departure = "[TR] Flooder left the game.\n";
        ASSERT_TRUE(eventually([&] { return countOf(serverLog.text().substr(start), departure) == 1; }));

        const std::string log = serverLog.text().substr(start);
        const int caused = 2 + c.count * c.linesEach;
        const std::string summary = "[WARNING] Held back " + std::to_string(caused - LogBudget::kLinesInFull) +
                                    " log lines about client " + std::to_string(id) + "\n";
        EXPECT_EQ(countOf(log, summary), 1) << summary;
        // The summary comes at the end, before the departure.
        EXPECT_LT(log.find(summary), log.find(departure));
        EXPECT_LE(countOf(log, c.line), LogBudget::kLinesInFull);
        EXPECT_GE(countOf(log, c.line), 1);
        watcher->sync();
    }
}

}  // namespace
