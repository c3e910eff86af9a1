// What clients may make the server do: a player at the game's pace is
// served in full, and a flood of one kind of packet is cut to the budget of
// its address, which reconnecting does not refill; an operator is never
// cut. The budgets' clock stands still unless a test moves it, so every
// count below is exact. Each flooding client has an address of its own, as
// the budgets are kept per address: chat and spawns one share per
// connection, handed on to the next connection, logins and log lines one
// share per connection the address may have (the default three).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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
    static constexpr int kShares = 3;
    ServerBudgetTest() { maxConnections = kShares; }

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
    EXPECT_EQ(onLoop([&]() REQUIRES(serverLoop) { return server->getClientPos(flooder->id); }), std::make_tuple(100.0f, 2.0f, 3.0f));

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

// What one budget lets through and when is ChatBudgetTest's; here, how the
// server applies budgets (to whom, and its own share of everyone's lines)
// and what it does with a line refused.

TEST_F(ServerBudgetTest, ChatBeyondItsBudgetIsNeitherRelayedNorRunNorLogged) {
    auto bob = join("Bob");
    auto mallory = join("Mallory", true, "127.0.0.3");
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

    // A second pays for the rate's lines; the next are dropped, and as a
    // line went through between, the sender is told again.
    passBudgetTime(seconds(1));
    const int perSecond = static_cast<int>(ChatBudget::kLinesPerSecond);
    std::vector<Packet> more(perSecond + 2, chatPacket("one more"));
    more.push_back(mark());
    mallory->sendTogether(more);
    const std::vector<std::string> went(perSecond, "Mallory: one more");
    EXPECT_EQ(chatsOf(untilMark(*bob)), went);
    std::vector<std::string> toMallory = went;
    toMallory.push_back(Server::kChatDroppedNotice);
    EXPECT_EQ(chatsOf(untilMark(*mallory)), toMallory);

    // Reconnecting refills nothing: the new connection finds the address's
    // budget as the old one left it, and is told for itself.
    mallory.reset();
    auto again = join("Mallory", true, "127.0.0.3");
    // Its level is followed by the changes since the image, earlier marks
    // among them: this one is a cell of its own.
    again->sendTogether({chatPacket("back again"), chatPacket("and again"), blockChangePacket(1, 1, 1, kRock)});
    std::vector<Packet> seen;
    again->skipTo(Protocol::BLOCK_UPDATE, &seen, [](const Packet& p) { return blockUpdateOf(p).x == 1; });
    EXPECT_EQ(chatsOf(seen), std::vector<std::string>{Server::kChatDroppedNotice});
    EXPECT_EQ(countOf(serverLog.text(), "<Mallory> back again"), 0);
}

// An operator's script: forty lines said at once, then a kick. Nothing of
// it is dropped, however far beyond a player's budget; and the others on
// its address keep theirs.
TEST_F(ServerBudgetTest, AnOperatorsLinesAndCommandsAreNeverDropped) {
    auto bob = join("Bob");
    auto target = join("Target", true, "127.0.0.4");
    auto op = join("Op", true, "127.0.0.3");
    settle(*bob, *target);
    makeOperator(*op);
    const int lines = 2 * static_cast<int>(ChatBudget::kLineBurst) * kShares;
    std::vector<Packet> script;
    for (int i = 0; i < lines; ++i) script.push_back(chatPacket("/say line " + std::to_string(i)));
    script.push_back(chatPacket("/kick Target"));
    op->sendTogether(script);
    target->skipTo(Protocol::CHAT_MESSAGE, nullptr,
                   [&](const Packet& p) { return chatTextOf(p) == "&eline " + std::to_string(lines - 1) + " "; });
    target->expectClose(1000, "Kicked from server");
    EXPECT_TRUE(serverLog.waitFor("[CHAT] <Op> /kick Target"));
    EXPECT_EQ(countOf(serverLog.text(), "[CHAT] <Op> /say line "), lines);

    // A player on the operator's address has a whole share of its own.
    auto neighbour = join("Neighbour", true, "127.0.0.3");
    const int burst = static_cast<int>(ChatBudget::kLineBurst);
    std::vector<Packet> packets(burst, chatPacket("hello"));
    packets.push_back(blockChangePacket(1, 1, 1, kRock));
    neighbour->sendTogether(packets);
    std::vector<Packet> seen;
    neighbour->skipTo(Protocol::BLOCK_UPDATE, &seen, [](const Packet& p) { return blockUpdateOf(p).x == 1; });
    EXPECT_EQ(chatsOf(seen), std::vector<std::string>(burst, "Neighbour: hello"));
}

// Players behind one address each have a share: all of them may paste a
// burst at once as they join.
TEST_F(ServerBudgetTest, PlayersBehindOneAddressEachHaveAShareOfTheirOwn) {
    std::vector<std::unique_ptr<GameClient>> players;
    for (const char* name : {"Ann", "Ben", "Cat"}) players.push_back(join(name, true, "127.0.0.7"));
    const int burst = static_cast<int>(ChatBudget::kLineBurst);
    for (auto& player : players) {
        std::vector<Packet> paste(burst, chatPacket("pasted"));
        paste.push_back(blockChangePacket(player->id, 1, 1, kRock));
        player->sendTogether(paste);
        std::vector<Packet> seen;
        player->skipTo(Protocol::BLOCK_UPDATE, &seen,
                       [&](const Packet& p) { return blockUpdateOf(p).x == player->id; });
        const std::vector<std::string> own = chatsOf(seen);
        EXPECT_EQ(std::count(own.begin(), own.end(), player->name + ": pasted"), burst) << player->name;
        EXPECT_EQ(std::count(own.begin(), own.end(), Server::kChatDroppedNotice), 0) << player->name;
    }
}

// Every player sending a long line at once: each is within its own
// address's budget, but together they are more than a reader may be sent at
// once. Each may draw an equal part of the server's share of chat among
// those drawing on it, and the share bounds them all together; a line cut
// costs its sender nothing, and goes once fewer draw on the share.
TEST_F(ServerBudgetTest, TheServersShareOfChatBoundsEveryonesLinesTogether) {
    auto reader = join("Reader");
    const std::string text(30000, 'b');
    const std::size_t relayed = text.size() + 4;  // "Sn: " before the text
    const int fitting = static_cast<int>(Server::kChatShareBurst / relayed);
    std::vector<std::unique_ptr<GameClient>> senders;
    for (int i = 0; i < fitting + 2; ++i) {
        const std::string address = "127.0.0." + std::to_string(10 + i);
        senders.push_back(join("S" + std::to_string(i), true, address.c_str()));
    }
    auto longLines = [&](const std::vector<Packet>& packets) {
        int count = 0;
        for (const std::string& line : chatsOf(packets)) count += line.size() == relayed ? 1 : 0;
        return count;
    };
    // A line in debt holds back a short one behind it, so each sender marks
    // the end of what it sent with a change of a cell of its own.
    auto sendMarked = [](GameClient& sender, int cell, const Packet& packet) {
        sender.sendTogether({packet, blockChangePacket(cell, 1, 1, kRock)});
        std::vector<Packet> before;
        sender.skipTo(Protocol::BLOCK_UPDATE, &before, [&](const Packet& p) { return blockUpdateOf(p).x == cell; });
        return before;
    };
    reader->sync();
    std::vector<Packet> toLast;
    for (std::size_t i = 0; i < senders.size(); ++i) toLast = sendMarked(*senders[i], static_cast<int>(i), chatPacket(text));
    const int went = longLines(reader->sync());
    EXPECT_GT(went, 0);
    EXPECT_LE(went, fitting) << "no more than the share at once";
    const std::vector<std::string> toldLast = chatsOf(toLast);
    EXPECT_NE(std::find(toldLast.begin(), toldLast.end(), Server::kChatDroppedNotice), toldLast.end());
    // Once the others have fallen silent and the share has refilled, the
    // last sender's line goes, its own budget untouched by the line that
    // was cut.
    passBudgetTime(std::chrono::nanoseconds(FairShare::kDrawingNanos));
    EXPECT_EQ(longLines(sendMarked(*senders.back(), 40, chatPacket(text))), 1);
}

class ServerChatFloodTest : public ServerBudgetTest {
protected:
    static constexpr int kFlooders = 72;
    ServerChatFloodTest() { maxPlayers = kFlooders + 2; }
};

// Flooders on many addresses of their own, each within its own budget, ask
// together for more than the server's share of chat: they split it among
// themselves, and a player who says a line within its equal part is neither
// cut nor told to slow down.
TEST_F(ServerChatFloodTest, AFloodFromManyAddressesCostsAPlayerWithinItsPartNothing) {
    auto observer = join("Observer");
    auto talker = join("Talker", true, "127.0.2.1");
    std::vector<std::unique_ptr<GameClient>> flooders;
    for (int i = 0; i < kFlooders; ++i) {
        const std::string address = "127.0.3." + std::to_string(1 + i / kShares);
        flooders.push_back(join("F" + std::to_string(i), true, address.c_str()));
        flooders.back()->send(chatPacket("hi"));
    }
    talker->sync();
    // Forty lines of a hundred bytes each: the burst of each one's own
    // budget, more than its part of the share.
    // Each ends its write with a change of a cell of its own, so that the
    // observer knows when every line of the flood has been handled.
    const std::string line(100, 'f');
    for (int i = 0; i < kFlooders; ++i) {
        std::vector<Packet> packets(40, chatPacket(line));
        packets.push_back(blockChangePacket(i % 32, 1, 20 + i / 32, kRock));
        flooders[i]->sendTogether(packets);
    }
    std::size_t floodBytes = 0;
    for (int marks = 0; marks < kFlooders; ++marks) {
        std::vector<Packet> before;
        observer->skipTo(Protocol::BLOCK_UPDATE, &before, [](const Packet& p) { return blockUpdateOf(p).z >= 20; });
        for (const std::string& text : chatsOf(before)) floodBytes += text.size() > line.size() ? text.size() : 0;
    }

    const std::string said(150, 't');
    talker->send(chatPacket(said));
    const std::vector<std::string> toldTalker = chatsOf(talker->sync());
    EXPECT_NE(std::find(toldTalker.begin(), toldTalker.end(), "Talker: " + said), toldTalker.end());
    EXPECT_EQ(std::find(toldTalker.begin(), toldTalker.end(), Server::kChatDroppedNotice), toldTalker.end());
    EXPECT_GT(floodBytes, Server::kChatShareBurst / 2);
    EXPECT_LE(floodBytes, Server::kChatShareBurst) << "the flooders split the share";
    // The last flooder went past its part: its own lines, a sync among them,
    // no longer go, and it is told so.
    EXPECT_EQ(chatTextOf(flooders.back()->skipTo(Protocol::CHAT_MESSAGE, nullptr,
                                                 [](const Packet& p) { return chatTextOf(p) == Server::kChatDroppedNotice; })),
              Server::kChatDroppedNotice);
}

// ---- Spawn requests ----

TEST_F(ServerBudgetTest, SpawnRequestsAreAnsweredAboutOnceASecond) {
    auto watcher = join("Watcher");
    auto mallory = join("Mallory", true, "127.0.0.3");
    settle(*watcher, *mallory);
    const std::string joinLine = "&eMallory joined the game";

    // A client asks once before its level and once after it: both answered,
    // the first naming it too.
    auto carol = std::make_unique<GameClient>(port, "127.0.0.4");
    carol->login("Carol");
    carol->send(spawnRequest());
    carol->skipTo(Protocol::SPAWN_POSITION);
    EXPECT_EQ(chatTextOf(watcher->skipTo(Protocol::CHAT_MESSAGE)), "&eCarol joined the game");
    carol->requestLevel();
    carol->send(spawnRequest());
    carol->skipTo(Protocol::SPAWN_POSITION);
    EXPECT_EQ(chatTextOf(carol->skipTo(Protocol::CHAT_MESSAGE)), "&eCarol joined the game");

    // Five seconds of fifty requests a write, a write a second.
    const int burst = static_cast<int>(ConnectionShare::kSpawnBurst);
    const int perSecond = static_cast<int>(ConnectionShare::kSpawnsPerSecond);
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
        // The first second takes the burst, each later one the rate.
        EXPECT_EQ(spawns - spawnsBefore, second == 0 ? burst : perSecond);
    }
    EXPECT_EQ(joinLines, spawns);
    EXPECT_LE(joinLines, burst + 5 * perSecond);

    // "/setspawn" answers for every player, whatever their budgets: Mallory
    // has none left, yet gets the new spawn.
    makeOperator(*mallory);
    mallory->sendTogether({spawnRequest(), spawnRequest(), spawnRequest(), chatPacket("/setspawn"), mark()});
    const std::vector<Packet> answered = untilMark(*mallory);
    EXPECT_EQ(withId(answered, Protocol::SPAWN_POSITION).size(), 1u);
    ASSERT_FALSE(chatsOf(answered).empty());
    EXPECT_EQ(chatsOf(answered).back().rfind("&eNew spawn position set to ", 0), 0u) << chatsOf(answered).back();
}

// ---- Block changes ----

// A builder within each tick's bound but past its budget: the changes past
// the budget are refused, their cells sent back to it alone, and reach
// nobody else; a second refills the budget at its rate; an operator's
// changes are never refused for it.
TEST_F(ServerBudgetTest, BlockChangesBeyondTheirBudgetAreSentBackAndAnOperatorsAreNot) {
    auto watcher = join("Watcher");
    auto builder = join("Builder", true, "127.0.0.4");
    settle(*watcher, *builder);
    const int budget = static_cast<int>(ConnectionShare::kBlockChangeBurst);
    const int perTick = 30;
    static_assert(perTick <= Server::kBlockChangesPerTick);
    // What the watcher was sent of the changes, counted as they come.
    int rockToWatcher = 0;
    // Rock at (1..perTick, 1, z), in one write and so in one tick; returns
    // how many the builder is told are rock. Each row is a tick of its own.
    auto buildRow = [&](int z) {
        std::vector<Packet> row;
        for (int x = 1; x <= perTick; ++x) row.push_back(blockChangePacket(x, 1, z, kRock));
        builder->sendTogether(row);
        int rock = 0;
        for (int x = 1; x <= perTick; ++x) {
            // The watcher's lines of the last tick may come first.
            const BlockUpdate update = blockUpdateOf(builder->skipTo(Protocol::BLOCK_UPDATE));
            EXPECT_EQ(update.x, x);
            rock += update.tile == kRock;
        }
        for (const Packet& p : withId(watcher->sync(), Protocol::BLOCK_UPDATE)) rockToWatcher += blockUpdateOf(p).tile == kRock;
        advanceTicks(*watcher, 1);
        return rock;
    };

    EXPECT_EQ(buildRow(10) + buildRow(11), budget);
    EXPECT_EQ(rockToWatcher, budget) << "the refused ones reach nobody else";

    // A second pays for forty more.
    passBudgetTime(seconds(1));
    EXPECT_EQ(buildRow(12) + buildRow(13), static_cast<int>(ConnectionShare::kBlockChangesPerSecond));

    makeOperator(*builder);
    EXPECT_EQ(buildRow(14) + buildRow(15), 2 * perTick);
}

// ---- Log lines ----

// The first refusal of an address is logged however many lines the address
// has caused; the next is held back with them, and what is held back is
// counted at the stop, though its interval has not ended.
TEST_F(ServerBudgetTest, TheFirstRefusalOfAnAddressIsAlwaysLoggedAndHeldLinesAreCountedAtTheStop) {
    const char* source = "127.0.0.7";
    {
        GameClient spender(port, source);
        spender.sendTogether(std::vector<Packet>(LogBudget::kLinesInFull * kShares, bare(0x10)));
        spender.login("Spender");
    }
    // The seats' logins, all but the one spent above, at once.
    std::vector<std::unique_ptr<GameClient>> seats;
    for (int i = 1; i < kShares; ++i) {
        seats.push_back(std::make_unique<GameClient>(port, source));
        seats.back()->login("Seat" + std::to_string(i));
    }
    const std::string refusal = "[TR] Refused a login from 127.0.0.7: too many logins from that address\n";
    for (int attempt = 0; attempt < 2; ++attempt) {
        seats.pop_back();
        GameClient refused(port, source);
        refused.send(loginPacket("Refused"));
        refused.expectClose(1008, Server::kTooManyLoginsReason);
        seats.push_back(std::make_unique<GameClient>(port, source));
    }
    ASSERT_TRUE(serverLog.waitFor(refusal));
    seats.clear();
    server->stop();
    const std::string log = serverLog.text();
    EXPECT_EQ(countOf(log, refusal), 1);
    const std::size_t held = log.find("[WARNING] Held back ");
    ASSERT_NE(held, std::string::npos) << log;
    EXPECT_NE(log.find(" log lines about 127.0.0.7\n", held), std::string::npos);
    EXPECT_LT(held, log.find("[TR] Server stopped.\n"));
}

TEST_F(ServerBudgetTest, UnknownPacketsBeforeLoginAreLoggedInFullThenCounted) {
    GameClient stranger(port, "127.0.0.5");
    std::vector<Packet> packets(100, bare(0x10));
    packets.push_back(loginPacket("Stranger"));
    stranger.sendTogether(packets);
    // Logins are always logged: the login is answered once the hundred
    // packets before it have been handled. The transport's lines of the
    // connection (its accept and its upgrade) took two of the address's.
    stranger.expect(Protocol::LOGIN_ACCEPTED);
    const std::string lineAbout = "[WARNING] Unhandled packet 0x10\n";
    const int inFull = LogBudget::kLinesInFull * kShares;
    EXPECT_TRUE(serverLog.waitFor("[TR] Login request: Stranger (v4)\n"));
    EXPECT_EQ(countOf(serverLog.text(), lineAbout), inFull - 2);

    // The summary comes at the end of the interval, though nothing more
    // comes from the client.
    passBudgetTime(seconds(10));
    const std::string summary =
        "[WARNING] Held back " + std::to_string(100 - (inFull - 2)) + " log lines about 127.0.0.5\n";
    ASSERT_TRUE(serverLog.waitFor(summary)) << summary;
    EXPECT_EQ(countOf(serverLog.text(), "[WARNING] Held back"), 1);

    // An interval without a line held back ends the holding back: the next
    // line is written in full, with no second summary.
    passBudgetTime(seconds(10));
    stranger.sendTogether({bare(0x10), bare(Protocol::REQUEST_LEVEL)});
    stranger.skipTo(Protocol::LEVEL_DATA);
    EXPECT_TRUE(serverLog.waitFor("Sent level data"));
    EXPECT_EQ(countOf(serverLog.text(), lineAbout), inFull - 2 + 1);
    EXPECT_EQ(countOf(serverLog.text(), "[WARNING] Held back"), 1);
}

// The lines that a client can repeat at will, each as a flood from an
// address of its own: the first lines in full, the count at the end of the
// interval, and the departure logged whatever the budget. Reconnecting
// does not start the count afresh.
TEST_F(ServerBudgetTest, RepeatedLinesOfAnAddressAreCountedAcrossItsConnections) {
    static const struct {
        const char* name;
        uint8_t id;     // what the client floods
        int count;      // how many
        int linesEach;  // log lines each causes
        const char* line;
    } cases[] = {
        {"unknown packets", 0x30, 40, 1, "[WARNING] Unhandled packet 0x30\n"},
        {"second logins", Protocol::LOGIN, 40, 1, "[WARNING] Ignored a second login from client"},
    };
    auto watcher = join("Watcher");
    int address = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t start = serverLog.text().size();
        const std::string source = "127.0.0." + std::to_string(address++);
        // Two connections one after the other, each with its connection
        // lines (two) and its own level request (two).
        for (int connection = 0; connection < 2; ++connection) {
            auto flooder = join("Flooder", true, source.c_str());
            std::vector<Packet> packets(c.count, c.id == Protocol::LOGIN ? loginPacket("Flooder") : bare(c.id));
            flooder->sendTogether(packets);
            flooder->sync();
        }
        const std::string departure = "[TR] Flooder left the game.\n";
        ASSERT_TRUE(eventually([&] { return countOf(serverLog.text().substr(start), departure) == 2; }));
        passBudgetTime(seconds(10));
        const int caused = 2 * (4 + c.count * c.linesEach);
        const std::string summary = "[WARNING] Held back " +
                                    std::to_string(caused - LogBudget::kLinesInFull * kShares) +
                                    " log lines about " + source + "\n";
        ASSERT_TRUE(serverLog.waitFor(summary)) << summary;
        const std::string log = serverLog.text().substr(start);
        EXPECT_EQ(countOf(log, "[WARNING] Held back"), 1);
        EXPECT_LE(countOf(log, c.line), LogBudget::kLinesInFull * kShares);
        EXPECT_GE(countOf(log, c.line), 1);
        watcher->sync();
        // A quiet interval ends the holding back.
        passBudgetTime(seconds(10));
        watcher->sync();
    }
}

// Level requests: two at once, then one every two seconds; one beyond
// waits its turn with the client's reading paused, so what follows it waits
// too, and is served in its order.
TEST_F(ServerBudgetTest, LevelRequestsBeyondTheirRateWaitTheirTurn) {
    auto reader = join("Reader", false, "127.0.0.8");
    const int burst = static_cast<int>(ConnectionShare::kLevelBurst);
    std::vector<Packet> packets(burst + 1, bare(Protocol::REQUEST_LEVEL));
    packets.push_back(chatPacket("after the levels"));
    reader->sendTogether(packets);
    for (int i = 0; i < burst; ++i) reader->skipTo(Protocol::LEVEL_DATA);
    ASSERT_TRUE(serverLog.waitFor("Compressing level data...", burst + 1));
    // The third waits: nothing of it, nor of the chat behind it, has come.
    EXPECT_EQ(countOf(serverLog.text(), "Sent level data"), burst);
    EXPECT_EQ(countOf(serverLog.text(), "after the levels"), 0);
    passBudgetTime(std::chrono::milliseconds(static_cast<int>(1000 / ConnectionShare::kLevelsPerSecond)));
    reader->skipTo(Protocol::LEVEL_DATA);
    EXPECT_EQ(chatTextOf(reader->skipTo(Protocol::CHAT_MESSAGE)), "Reader: after the levels");
}

// Logins from one address come in a burst of one per seat, then at a
// steady rate per seat; one beyond is refused with a reason before anything is
// announced, and a name that fills a log line is cut there.
TEST_F(ServerBudgetTest, LoginsOfAnAddressComeAtASteadyRateAndLongNamesAreCutInTheLog) {
    auto watcher = join("Watcher");
    for (int i = 0; i < kShares; ++i) {
        GameClient client(port, "127.0.0.6");
        client.login("Hopper" + std::to_string(i));
    }
    GameClient refused(port, "127.0.0.6");
    refused.send(loginPacket("Hopper"));
    refused.expectClose(1008, Server::kTooManyLoginsReason);
    EXPECT_TRUE(serverLog.waitFor("[TR] Refused a login from 127.0.0.6: too many logins from that address\n"));
    // The watcher was told of each admitted login and departure, and of
    // nothing about the refused one.
    std::vector<Packet> seen = watcher->sync();
    EXPECT_EQ(withId(seen, Protocol::ADD_PLAYER).size(), static_cast<size_t>(kShares));
    EXPECT_EQ(countOf(serverLog.text(), "Login request: Hopper (v4)"), 0);

    // The seats' rate pays for the next one: a login a seat every
    // kSecondsPerSeatLogin.
    passBudgetTime(std::chrono::milliseconds(
        static_cast<int>(std::ceil(1000 * AddressBudgets::kSecondsPerSeatLogin / kShares))));
    GameClient later(port, "127.0.0.6");
    const std::string name(2000, '\x01');
    later.send(loginPacket(name));
    later.expect(Protocol::LOGIN_ACCEPTED);
    ASSERT_TRUE(serverLog.waitFor("... (2000 bytes) (v4)\n"));
    const std::string log = serverLog.text();
    const std::size_t at = log.find("[TR] Login request: ");
    ASSERT_NE(at, std::string::npos);
    const std::size_t line = log.find("Login request: \\x01", at);
    ASSERT_NE(line, std::string::npos) << "the name's control bytes are escaped";
    EXPECT_LT(log.find('\n', line) - line, 200u) << "the line stays short";
}

}  // namespace
