#include "network/Network.h"

#include "common/Packet.h"
#include "common/ThreadRole.h"
#include "network/WebSocketUtils.h"
#include "tests/common/LogCapture.h"
#include "tests/network/FakeSockets.h"
#include "tests/network/TestClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

// Every test plays the server loop on the thread it runs on: the fixture
// takes the loop's role for the length of the test. The analysis cannot tie
// a fixture to the bodies of its tests, so it is off for this file.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace {

constexpr const char* kSampleResponse =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// The close frame of a reason short enough to go out whole.
Bytes closeFrame(uint16_t code, const std::string& reason) {
    Bytes frame{0x88, static_cast<uint8_t>(reason.size() + 2), static_cast<uint8_t>(code >> 8),
                static_cast<uint8_t>(code)};
    frame.resize(4 + reason.size());
    std::copy(reason.begin(), reason.end(), frame.begin() + 4);
    return frame;
}

Packet packetOf(const Bytes& data) {
    Packet packet;
    packet.data = data;
    packet.id = data.empty() ? 0 : data[0];
    return packet;
}

// A payload of size bytes that tells its own position and its sender: id,
// then tag, then a counting pattern that starts at seed.
Bytes payloadOf(std::size_t size, uint8_t tag, uint8_t seed = 0) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(seed + i * 7);
    if (size > 0) data[0] = 0x20;
    if (size > 1) data[1] = tag;
    return data;
}

Bytes frameOf(const Bytes& payload) { return WebSocketUtils::encodeBinaryFrame(payload); }

// Records every callback with the thread it ran on. The loop is the test's
// own thread, so nothing here is shared with another.
class RecordingHandler final : public INetworkHandler {
public:
    struct Event {
        char kind;  // 'C' connect, 'D' disconnect, 'P' packet
        int clientId;
        Bytes data;
        std::thread::id thread;
    };

    std::function<void(int)> connectHook;
    std::function<void(int)> disconnectHook;
    std::function<void(int, Packet&)> packetHook;

    void onConnect(int clientId) override {
        log.push_back({'C', clientId, {}, std::this_thread::get_id()});
        if (connectHook) connectHook(clientId);
    }
    void onDisconnect(int clientId) override {
        log.push_back({'D', clientId, {}, std::this_thread::get_id()});
        if (disconnectHook) disconnectHook(clientId);
    }
    void onPacket(int clientId, Packet& packet) override {
        if (packet.readPos != 1 || packet.data.empty() || packet.id != packet.data[0]) ++malformed;
        log.push_back({'P', clientId, packet.data, std::this_thread::get_id()});
        if (packetHook) packetHook(clientId, packet);
    }
    bool mayLogAbout(const std::string&) override {
        ++logAsks;
        return allowLog;
    }
    bool mayLogRefusal(const std::string&) override {
        ++refusalLogAsks;
        return allowLog;
    }

    const std::vector<Event>& events() const { return log; }
    int count(char kind, int clientId) const {
        int n = 0;
        for (auto& e : log) n += e.kind == kind && e.clientId == clientId;
        return n;
    }
    int countAll(char kind) const {
        int n = 0;
        for (auto& e : log) n += e.kind == kind;
        return n;
    }
    std::vector<Bytes> packets(int clientId) const {
        std::vector<Bytes> out;
        for (auto& e : log) {
            if (e.kind == 'P' && e.clientId == clientId) out.push_back(e.data);
        }
        return out;
    }

    int malformed = 0;
    // What mayLogAbout answers, and how often it was asked.
    bool allowLog = true;
    int logAsks = 0;
    int refusalLogAsks = 0;

private:
    std::vector<Event> log;
};

class NetworkTest : public ::testing::Test {
protected:
    NetworkTest() { serverLoop.acquire(); }
    ~NetworkTest() override { serverLoop.release(); }

    void SetUp() override { startNetwork(platform::defaultSockets()); }

    void startNetwork(platform::Sockets& sockets) {
        network = std::make_unique<Network>(0, &handler, sockets);
        ASSERT_TRUE(network->start());
        port = network->listeningPort();
        ASSERT_GT(port, 0);
    }

    void useLimits(int maxConnections, int maxPlayers) { network->setLimits({maxConnections, maxPlayers}); }

    // Runs the server loop on this thread until done holds (thirty seconds
    // at most: under Wine every pass is a few round trips to the wineserver,
    // and the thousands of 7-byte writes of a partial-write test took up to
    // 9 s on two busy cores).
    bool pumpUntil(const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            network->wait(5);
            if (done()) return true;
        }
        return false;
    }
    // For checks that something does not happen: a number of passes, each
    // of which returns early once the socket it waits for has data.
    void pumpPasses(int passes) {
        for (int i = 0; i < passes; ++i) network->wait(2);
    }

    bool occupied(int clientId, const char* address = "127.0.0.1") { return network->getClientIp(clientId) == address; }
    // Whether slot clientId holds a connection that has completed its
    // upgrade and has not ended, as far as the handler and the transport
    // can tell.
    bool connected(int clientId) {
        return handler.count('C', clientId) > handler.count('D', clientId) && !network->getClientIp(clientId).empty();
    }

    // A connection that the transport has accepted into slot clientId.
    std::unique_ptr<TestClient> accepted(int clientId, const char* source = "127.0.0.1") {
        auto client = std::make_unique<TestClient>(port, source);
        EXPECT_TRUE(pumpUntil([&] { return occupied(clientId, source); })) << "no accept into slot " << clientId;
        return client;
    }

    // A connection that has completed its upgrade in slot clientId.
    std::unique_ptr<TestClient> opened(int clientId, const char* source = "127.0.0.1") {
        auto client = accepted(clientId, source);
        int before = handler.count('C', clientId);
        client->send(TestClient::request());
        EXPECT_TRUE(pumpUntil([&] { return handler.count('C', clientId) > before; }));
        EXPECT_EQ(client->read(129), bytesOf(kSampleResponse));
        return client;
    }

    // Exactly n bytes for client, running the server loop on this thread
    // while they are on their way (as long as pumpUntil at most).
    Bytes readPumping(TestClient& client, std::size_t n) {
        Bytes out(n);
        std::size_t done = 0;
        pumpUntil([&] {
            while (done < n) {
                const long got = client.receiveNow(out.data() + done, n - done);
                if (got <= 0) break;
                done += static_cast<std::size_t>(got);
            }
            return done == n;
        });
        out.resize(done);
        return out;
    }
    // One whole server frame, read as readPumping reads.
    Bytes framePumping(TestClient& client) {
        Bytes frame = readPumping(client, 2);
        if (frame.size() < 2) return frame;
        std::size_t extra = (frame[1] & 0x7F) == 126 ? 2 : (frame[1] & 0x7F) == 127 ? 8 : 0;
        Bytes ext = readPumping(client, extra);
        frame.insert(frame.end(), ext.begin(), ext.end());
        uint64_t length = frame[1] & 0x7F;
        if (extra > 0) {
            length = 0;
            for (uint8_t b : ext) length = (length << 8) | b;
        }
        Bytes payload = readPumping(client, static_cast<std::size_t>(length));
        frame.insert(frame.end(), payload.begin(), payload.end());
        return frame;
    }

    // What a connection refused at accept is told, as a standard client
    // reads it: the upgrade response to its request, then the close frame,
    // which it answers with its own; the server then ends the connection in
    // order, without a reset. Returns the close frame.
    Bytes refusal(const char* source = "127.0.0.1") {
        TestClient client(port, source);
        client.send(TestClient::request());
        EXPECT_EQ(readPumping(client, 129), bytesOf(kSampleResponse));
        const Bytes close = framePumping(client);
        if (close.size() < 2) return close;
        client.send(TestClient::frame(0x88, Bytes(close.begin() + 2, close.end())));
        EXPECT_TRUE(pumpUntil([&] { return client.readable(); }));
        EXPECT_TRUE(client.readToEnd().empty());
        EXPECT_FALSE(client.resetByPeer());
        return close;
    }

    FakeSockets fake;  // outlives the transport that may use it
    RecordingHandler handler;
    std::unique_ptr<Network> network;
    int port = 0;
};

TEST_F(NetworkTest, RequestInPiecesIsAnsweredWithExactly129BytesAfterTheLast) {
    auto client = accepted(0);
    const std::string request = TestClient::request();
    const std::size_t cuts[] = {0, 10, request.find("Key:") + 6, request.size() - 1, request.size()};
    for (std::size_t i = 1; i < std::size(cuts); ++i) {
        client->send(request.substr(cuts[i - 1], cuts[i] - cuts[i - 1]));
        if (i + 1 < std::size(cuts)) {
            pumpPasses(5);
            EXPECT_FALSE(client->readable()) << "answered after piece " << i;
            EXPECT_EQ(handler.count('C', 0), 0);
        }
    }
    ASSERT_TRUE(pumpUntil([&] { return handler.count('C', 0) == 1; }));
    EXPECT_EQ(client->read(129), bytesOf(kSampleResponse));
    EXPECT_FALSE(client->readable()) << "nothing may follow the response";
    EXPECT_EQ(handler.events()[0].thread, std::this_thread::get_id());
}

// Which requests carry a key is WebSocketUtilsTest's table; here, what the
// transport does with one that does not.
TEST_F(NetworkTest, RequestWithoutTheKeyKeepsWaitingAndItsEndIsNotReported) {
    auto client = accepted(0);
    client->send(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    pumpPasses(10);
    EXPECT_FALSE(client->readable());
    EXPECT_TRUE(occupied(0)) << "the connection keeps waiting";
    // The end of a pending connection frees the slot without a callback.
    client->close();
    ASSERT_TRUE(pumpUntil([&] { return !occupied(0); }));
    EXPECT_TRUE(handler.events().empty());
}

TEST_F(NetworkTest, BinaryMessagesBecomePacketsPingsArePongedAndEverythingElseIsDropped) {
    auto client = opened(0);
    const Bytes packet{0x10, 1, 2};
    Bytes burst = TestClient::frame(0x82, packet, true);
    const Bytes unmasked = TestClient::frame(0x82, packet, false);
    burst.insert(burst.end(), unmasked.begin(), unmasked.end());
    // Three frames in one piece, then a FIN-less frame and its continuation,
    // a ping, a text frame, a pong, an empty binary frame, a reserved opcode.
    for (const Bytes& frame : {TestClient::frame(0x82, {0x11}), TestClient::frame(0x82, {0x12, 9}),
                               TestClient::frame(0x82, {0x13}), TestClient::frame(0x02, {0x14, 4}),
                               TestClient::frame(0x80, {0x15}), TestClient::frame(0x89, {0x16}),
                               TestClient::frame(0x81, bytesOf("hi")), TestClient::frame(0x8A, {0x16}),
                               TestClient::frame(0x82, {}), TestClient::frame(0x83, {0x16})}) {
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    client->send(burst);
    ASSERT_TRUE(pumpUntil([&] { return handler.packets(0).size() == 6; }));

    // A frame whose last byte comes later yields nothing until it does.
    const Bytes split = TestClient::frame(0x82, Bytes(300, 0x17));
    client->send(Bytes(split.begin(), split.end() - 1));
    pumpPasses(5);
    EXPECT_EQ(handler.packets(0).size(), 6u);
    client->send(Bytes(split.end() - 1, split.end()));
    ASSERT_TRUE(pumpUntil([&] { return handler.packets(0).size() == 7; }));

    const std::vector<Bytes> expected{packet, packet, {0x11}, {0x12, 9}, {0x13}, {0x14, 4, 0x15}, Bytes(300, 0x17)};
    EXPECT_EQ(handler.packets(0), expected);
    EXPECT_EQ(handler.malformed, 0);
    EXPECT_EQ(readPumping(*client, 3), (Bytes{0x8A, 0x01, 0x16})) << "the ping's pong";
    pumpPasses(3);
    EXPECT_FALSE(client->readable()) << "nothing but the pong, no close";
    EXPECT_EQ(handler.count('D', 0), 0);
}

TEST_F(NetworkTest, FramesThatCameWithTheRequestAreDecodedRightAfterOnConnect) {
    // What onConnect and onPacket send shows the order on the wire too.
    handler.connectHook = [&](int clientId) { network->sendPacket(clientId, packetOf({0x11, 4})); };
    handler.packetHook = [&](int clientId, Packet& packet) {
        network->sendPacket(clientId, packetOf({0x10, packet.data[0]}));
    };
    auto client = accepted(0);
    client->send(concat({bytesOf(TestClient::request()), TestClient::frame(0x82, {0x30}),
                         TestClient::frame(0x89, bytesOf("pp")), TestClient::frame(0x82, {0x31})}));
    // The client sends nothing more: every frame must come out of this piece.
    ASSERT_TRUE(pumpUntil([&] { return handler.packets(0).size() == 2; }));
    EXPECT_EQ(handler.packets(0), (std::vector<Bytes>{{0x30}, {0x31}}));
    const auto events = handler.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, 'C');

    const Bytes expected = concat({bytesOf(kSampleResponse), frameOf({0x11, 4}), frameOf({0x10, 0x30}),
                                   Bytes{0x8A, 2, 'p', 'p'}, frameOf({0x10, 0x31})});
    EXPECT_EQ(readPumping(*client, expected.size()), expected);
}

TEST_F(NetworkTest, FragmentedMessageArrivingInPiecesBecomesOnePacket) {
    auto client = opened(0);
    // Each fragment in a write of its own, a ping between two of them.
    const std::vector<Bytes> pieces{TestClient::frame(0x02, {0x31, 0, 5, 'h'}), TestClient::frame(0x00, bytesOf("el")),
                                    TestClient::frame(0x89, bytesOf("keepalive")), TestClient::frame(0x80, bytesOf("lo"))};
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        client->send(pieces[i]);
        pumpPasses(3);
        EXPECT_TRUE(handler.packets(0).empty()) << "after piece " << i;
    }
    client->send(pieces.back());
    ASSERT_TRUE(pumpUntil([&] { return handler.packets(0).size() == 1; }));
    EXPECT_EQ(handler.packets(0)[0], (Bytes{0x31, 0, 5, 'h', 'e', 'l', 'l', 'o'}));
    const Bytes pong = concat({Bytes{0x8A, 9}, bytesOf("keepalive")});
    EXPECT_EQ(readPumping(*client, pong.size()), pong);
    EXPECT_TRUE(connected(0));
}

TEST_F(NetworkTest, ProtocolErrorsCloseWith1002AfterWhatCameBefore) {
    static const struct {
        const char* name;
        Bytes frames;  // after one whole binary message
    } cases[] = {
        {"a continuation without a start", TestClient::frame(0x80, {0x20})},
        {"a new data frame before the last fragment",
         concat({TestClient::frame(0x02, {0x20}), TestClient::frame(0x82, {0x21})})},
        {"a ping without FIN", TestClient::frame(0x09, {1})},
        // Header only: refused without waiting for the payload.
        {"a ping longer than 125 bytes", {0x89, 0xFE, 0x00, 0x7E}},
    };
    int reports = 0;
    for (const auto& c : cases) {
        auto client = opened(0);
        Bytes bytes = TestClient::frame(0x82, {0x07});
        bytes.insert(bytes.end(), c.frames.begin(), c.frames.end());
        client->send(bytes);
        ASSERT_TRUE(pumpUntil([&] { return handler.count('D', 0) == reports + 1; })) << c.name;
        ++reports;
        EXPECT_EQ(client->readToEnd(), closeFrame(1002, "Protocol error")) << c.name;
        EXPECT_EQ(handler.packets(0).size(), static_cast<std::size_t>(reports)) << c.name;
        EXPECT_EQ(handler.packets(0).back(), (Bytes{0x07})) << c.name;
    }
}

TEST_F(NetworkTest, ClientCloseFrameIsAnsweredAndEndsDecoding) {
    auto client = opened(0);
    Bytes piece = TestClient::frame(0x88, {0x03, 0xE9, 'b', 'y', 'e'});
    const Bytes after = TestClient::frame(0x82, {0x20});
    piece.insert(piece.end(), after.begin(), after.end());
    client->send(piece);
    ASSERT_TRUE(pumpUntil([&] { return handler.count('D', 0) == 1; }));
    EXPECT_EQ(client->readToEnd(), closeFrame(1000, "Client closed connection"));
    EXPECT_TRUE(handler.packets(0).empty());
    EXPECT_FALSE(occupied(0));
}

TEST_F(NetworkTest, ServerFramesUseTheShortestLengthForm) {
    auto client = opened(0);
    for (const auto& c : kBinaryFrameHeaders) {
        Bytes data(c.size);
        for (std::size_t i = 0; i < c.size; ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
        network->sendPacket(0, packetOf(data));
        EXPECT_EQ(readPumping(*client, c.header.size()), c.header) << c.size;
        EXPECT_EQ(readPumping(*client, c.size), data) << c.size;
    }
}

TEST_F(NetworkTest, DisconnectSendsTheCloseFrameAndReportsBeforeItReturns) {
    static const struct {
        uint16_t code;
        std::string reason;
        Bytes expected;
    } cases[] = {
        {1008, "Banned!", {0x88, 0x09, 0x03, 0xF0, 'B', 'a', 'n', 'n', 'e', 'd', '!'}},
        {1000, "", {0x88, 0x02, 0x03, 0xE8}},
        // A kick reason of any length goes out cut to fit a control frame.
        {1000, std::string(30000, 'k'), closeFrame(1000, std::string(123, 'k'))},
    };
    int reports = 0;
    for (const auto& c : cases) {
        auto client = opened(0);  // the slot is free again each time
        EXPECT_TRUE(connected(0));
        network->disconnectClient(0, c.reason, c.code);
        EXPECT_EQ(handler.count('D', 0), ++reports);
        EXPECT_EQ(client->readToEnd(), c.expected) << "reason \"" << c.reason << "\"";
        EXPECT_EQ(network->getClientIp(0), "");
        EXPECT_FALSE(connected(0));
    }
}

TEST_F(NetworkTest, PendingAndOutOfRangeDisconnectsMakeNoCallback) {
    auto client = accepted(0);
    EXPECT_FALSE(connected(0)) << "pending";
    network->disconnectClient(0, "Kicked from server", 1000);
    EXPECT_TRUE(client->readToEnd().empty()) << "a pending client gets no close frame";
    for (int id : {-1, 0, 1, 127, 128}) {
        network->disconnectClient(id, "x", 1000);
        network->sendPacket(id, packetOf({1, 2}));
        EXPECT_EQ(network->getClientIp(id), "") << id;
        EXPECT_FALSE(connected(id)) << id;
    }
    EXPECT_TRUE(handler.events().empty());
}

TEST_F(NetworkTest, PacketsToPendingClientsAreDroppedAndOnConnectSendsTheFirstFrame) {
    handler.connectHook = [&](int clientId) { network->sendPacket(clientId, packetOf({0x00, 0x04})); };
    auto client = accepted(0);
    network->sendPacket(0, packetOf({0x55}));
    client->send(TestClient::request());
    ASSERT_TRUE(pumpUntil([&] { return handler.count('C', 0) == 1; }));
    EXPECT_EQ(client->read(129), bytesOf(kSampleResponse));
    uint8_t first = 0;
    Bytes payload;
    ASSERT_TRUE(client->readFrame(first, payload));
    EXPECT_EQ(first, 0x82);
    EXPECT_EQ(payload, (Bytes{0x00, 0x04}));
}

TEST_F(NetworkTest, PeerEndingAnOpenConnectionIsReportedOnce) {
    // An orderly end (the receive sees 0 bytes) and a reset (a receive error).
    for (bool reset : {false, true}) {
        auto client = opened(0);
        const int before = handler.count('D', 0);
        reset ? client->reset() : client->close();
        ASSERT_TRUE(pumpUntil([&] { return handler.count('D', 0) == before + 1; })) << reset;
        pumpPasses(3);
        EXPECT_EQ(handler.count('D', 0), before + 1) << reset;
        EXPECT_FALSE(occupied(0));
    }
}

TEST_F(NetworkTest, PerAddressLimitIsThreeByDefaultAndCountsEachAddress) {
    auto a = accepted(0);
    auto b = opened(1);
    auto c = accepted(2);
    EXPECT_EQ(refusal(), closeFrame(1008, "Too many connections from this IP"));
    auto other = accepted(3, "127.0.0.2");
    // An ending connection gives its address room again.
    a->close();
    ASSERT_TRUE(pumpUntil([&] { return !occupied(0); }));
    auto d = accepted(0);
}

TEST_F(NetworkTest, LimitsRefuseAtAccept) {
    static const struct {
        int maxConnections;
        int maxPlayers;
        Bytes expected;
    } cases[] = {
        {0, 16, closeFrame(1008, "Too many connections from this IP")},
        {3, 0, closeFrame(1013, "Server Full")},
    };
    for (const auto& c : cases) {
        useLimits(c.maxConnections, c.maxPlayers);
        const logtest::LogCapture capture;
        EXPECT_EQ(refusal(), c.expected) << c.maxConnections << " " << c.maxPlayers;
        const Bytes reason(c.expected.begin() + 4, c.expected.end());
        EXPECT_EQ(capture.text(), "[NET] Refused a connection from 127.0.0.1: " +
                                      std::string(reason.begin(), reason.end()) + "\n");
    }
    EXPECT_TRUE(handler.events().empty());

    // A handler that holds the line back is asked, and nothing is written.
    handler.allowLog = false;
    const int asks = handler.refusalLogAsks;
    const logtest::LogCapture quiet;
    EXPECT_EQ(refusal(), closeFrame(1013, "Server Full"));
    EXPECT_EQ(quiet.text(), "");
    EXPECT_EQ(handler.refusalLogAsks, asks + 1);
}

TEST_F(NetworkTest, AClientThatResetsAndConnectsAgainAtOnceTakesTheRoomItsResetFreed) {
    // One connection per address: the new one fits only once the reset of
    // the old one has been read, which the kernel has before the new
    // connection, and so does the wait that finds both.
    useLimits(1, 16);
    auto old = opened(0);
    old->reset();
    TestClient again(port);
    EXPECT_TRUE(pumpUntil([&] { return occupied(0) && handler.count('D', 0) == 1; }));
    // Taken, not refused: its upgrade is answered as a connection of slot 0.
    again.send(TestClient::request());
    EXPECT_TRUE(pumpUntil([&] { return handler.count('C', 0) == 2; })) << "refused";
}

TEST_F(NetworkTest, PlayerLimitCountsOpenSessionsOnly) {
    useLimits(10, 2);
    auto a = opened(0);
    auto b = accepted(1);
    auto c = accepted(2);
    for (int id : {1, 2}) {
        (id == 1 ? b : c)->send(TestClient::request());
        ASSERT_TRUE(pumpUntil([&] { return handler.count('C', id) == 1; }));
    }
    EXPECT_EQ(refusal(), closeFrame(1013, "Server Full"));
}

TEST_F(NetworkTest, EachWaitAcceptsAtMostOneConnection) {
    // connect returns once the kernel has queued the connection, so all
    // three are pending before the first wait.
    TestClient first(port), second(port), third(port);
    for (int call = 1; call <= 3; ++call) {
        network->wait(5000);
        for (int id = 0; id < 3; ++id) EXPECT_EQ(occupied(id), id < call) << "after call " << call << ", slot " << id;
    }
}

TEST_F(NetworkTest, FullTableRefusesAndIdsAreReusedFromZero) {
    useLimits(1000, 1000);
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int id = 0; id < CLIENT_SLOTS; ++id) {
        clients.push_back(accepted(id));
        ASSERT_FALSE(HasFailure()) << "slot " << id;
    }
    EXPECT_EQ(refusal(), closeFrame(1013, "Server Full"));
    clients[5]->close();
    clients[0]->close();
    ASSERT_TRUE(pumpUntil([&] { return !occupied(0) && !occupied(5); }));
    auto first = accepted(0);
    auto second = accepted(5);
}

TEST_F(NetworkTest, OversizeUpgradeRequestIsClosedWithoutAFrame) {
    auto client = accepted(0);
    client->send(std::string("GET / HTTP/1.1\r\n") + std::string(WebSocketUtils::kMaxUpgradeRequest, 'a'));
    ASSERT_TRUE(pumpUntil([&] { return !occupied(0); }));
    EXPECT_TRUE(client->readToEnd().empty());
    EXPECT_TRUE(handler.events().empty());
    auto next = opened(0);
}

TEST_F(NetworkTest, OversizeFrameIsRefusedWith1009BeforeItsPayload) {
    static const struct {
        const char* name;
        Bytes header;
    } cases[] = {
        {"64 KiB plus one", {0x82, 0xFF, 0, 0, 0, 0, 0, 1, 0, 1, 1, 2, 3, 4}},
        {"top bit set", {0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}},
        {"text frame", {0x81, 0x7F, 0, 0, 0, 0, 0x10, 0, 0, 0}},
        // 40,000 bytes, then the header of a continuation of 25,537 more.
        {"fragments adding up to 64 KiB plus one",
         concat({TestClient::frame(0x02, Bytes(40000, 0x20)), Bytes{0x80, 0xFE, 0x63, 0xC1, 1, 2, 3, 4}})},
    };
    int reports = 0;
    for (const auto& c : cases) {
        auto client = opened(0);
        client->send(c.header);
        ASSERT_TRUE(pumpUntil([&] { return handler.count('D', 0) == reports + 1; })) << c.name;
        ++reports;
        EXPECT_EQ(client->readToEnd(), closeFrame(1009, "Message too big")) << c.name;
    }
    // The largest frame allowed still arrives whole.
    auto client = opened(0);
    Bytes largest(WebSocketUtils::kMaxFramePayload, 0x42);
    client->send(TestClient::frame(0x82, largest));
    ASSERT_TRUE(pumpUntil([&] { return handler.packets(0).size() == 1; }));
    EXPECT_EQ(handler.packets(0)[0], largest);
    EXPECT_TRUE(occupied(0));
}

TEST_F(NetworkTest, AHandlerMayActOnTheSlotItIsToldHasEnded) {
    // What a server does on a departure: it tells the others, and may still
    // name the one that left. Its sends are dropped, a second disconnect
    // reports nothing, and the slot is free for the next connection.
    auto leaving = opened(0);
    auto staying = opened(1);
    handler.disconnectHook = [&](int clientId) {
        EXPECT_EQ(network->getClientIp(clientId), "");
        network->sendPacket(clientId, packetOf({0x20, 1}));
        network->broadcastPacket({clientId, 1}, packetOf({0x20, 2}));
        network->disconnectClient(clientId, "again", 1000);
    };
    network->disconnectClient(0, "Kicked from server", 1000);
    handler.disconnectHook = nullptr;
    EXPECT_EQ(handler.count('D', 0), 1);
    EXPECT_EQ(leaving->readToEnd(), closeFrame(1000, "Kicked from server"));
    EXPECT_EQ(framePumping(*staying), frameOf({0x20, 2}));
    auto next = opened(0);
    EXPECT_TRUE(connected(0));
}

TEST_F(NetworkTest, ClientThatStopsReadingIsDroppedAndOthersAreStillServed) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows tells neither the peer's window nor what is in flight, so a reader that stops is ended "
                    "by the dead-path limit of a minute; the fake-socket tests check both rules there";
#endif
    // Real sockets and the real clock: once the kernel buffers are full the
    // peer's window closes, and five seconds later the connection is ended.
    // The data is a level image, so no limit on own bytes ends it first.
    auto reader = opened(0);
    network->markLoggedIn(0);
    auto stalled = std::make_unique<TestClient>(port, "127.0.0.1", 4096);
    ASSERT_TRUE(pumpUntil([&] { return occupied(1); }));
    stalled->send(TestClient::request());
    ASSERT_TRUE(pumpUntil([&] { return handler.count('C', 1) == 1; }));

    network->sendLevel(1, Network::encodeFrame(packetOf(Bytes(16 * 1024 * 1024, 0x33))), {});
    network->sendPacket(0, packetOf({0x0D, 1}));
    EXPECT_EQ(framePumping(*reader), frameOf({0x0D, 1})) << "served while the other one stalls";
    ASSERT_TRUE(pumpUntil([&] { return handler.count('D', 1) == 1; }));
    EXPECT_EQ(network->getClientIp(1), "");

    network->sendPacket(0, packetOf({0x0D, 2}));
    EXPECT_EQ(framePumping(*reader), frameOf({0x0D, 2}));
}

TEST_F(NetworkTest, BroadcastReachesEveryOpenRecipientIntact) {
    useLimits(10, 16);
    auto a = opened(0);
    auto b = opened(1);
    auto c = opened(2);
    auto pending = accepted(3);
    const Bytes shared = payloadOf(5000, 1);
    const Bytes small = payloadOf(30, 2);
    network->broadcastPacket({2, 3, 0, 200, -1, 1}, packetOf(shared));
    network->broadcastPacket({0, 1, 2}, packetOf(small));
    for (TestClient* client : {a.get(), b.get(), c.get()}) {
        EXPECT_EQ(framePumping(*client), frameOf(shared));
        EXPECT_EQ(framePumping(*client), frameOf(small));
    }
    pumpPasses(3);
    EXPECT_FALSE(pending->readable()) << "a pending client gets nothing";
}

TEST_F(NetworkTest, LevelIsItsImageThenItsBacklogAndFramesQueuedLaterFollow) {
    auto client = opened(0);
    auto pending = accepted(1);
    const Network::SharedFrame image = Network::encodeFrame(packetOf(payloadOf(3000, 3)));
    // A backlog chunk that goes on filling after it was handed over: the
    // client gets what it held then.
    auto chunk = std::make_shared<Bytes>();
    chunk->reserve(4096);
    for (uint8_t tag : {1, 2, 3}) {
        const Bytes frame = frameOf(payloadOf(14, tag));
        chunk->insert(chunk->end(), frame.begin(), frame.end());
    }
    const std::size_t handed = chunk->size();
    for (int id : {-1, 1, 2, 128}) network->sendLevel(id, image, {{chunk, handed}});
    network->sendLevel(0, nullptr, {{chunk, handed}});
    network->sendLevel(0, image, {{chunk, handed}});
    const Bytes later = frameOf(payloadOf(14, 4));
    chunk->insert(chunk->end(), later.begin(), later.end());
    const Bytes small = payloadOf(20, 5);
    network->sendPacket(0, packetOf(small));

    const Bytes expected =
        concat({*image, Bytes(chunk->begin(), chunk->begin() + static_cast<std::ptrdiff_t>(handed)), frameOf(small)});
    EXPECT_EQ(readPumping(*client, expected.size()), expected);
    pumpPasses(3);
    EXPECT_FALSE(client->readable());
    EXPECT_FALSE(pending->readable()) << "a pending client gets nothing";
}

TEST_F(NetworkTest, PositionsAreHeldForAClientThatIsBehindAndTheLatestArrives) {
    // Client 0 keeps up and sees every position; client 1 has a level ahead
    // of it, so it is behind until the level is out.
    auto keeping = opened(0);
    auto behind = opened(1);
    const Network::SharedFrame image = Network::encodeFrame(packetOf(payloadOf(3000, 9)));
    network->sendLevel(1, image, {});
    auto position = [](int subject, uint8_t seq) { return packetOf({0x21, static_cast<uint8_t>(subject), seq}); };
    for (uint8_t seq = 1; seq <= 3; ++seq) {
        network->broadcastState({0, 1}, 7, position(7, seq));
        network->broadcastState({0, 1}, 8, position(8, seq));
    }
    // Player 7 leaves: its departure follows its last position, and 8's
    // latest comes after both once the client has caught up.
    const Packet removed = packetOf({0x22, 7});
    network->broadcastPacket({0, 1}, removed, 7);

    Bytes everyPosition;
    for (uint8_t seq = 1; seq <= 3; ++seq) {
        everyPosition = concat({everyPosition, frameOf(position(7, seq).data), frameOf(position(8, seq).data)});
    }
    const Bytes toKeeping = concat({everyPosition, frameOf(removed.data)});
    const Bytes toBehind =
        concat({*image, frameOf(position(7, 3).data), frameOf(removed.data), frameOf(position(8, 3).data)});
    EXPECT_EQ(readPumping(*keeping, toKeeping.size()), toKeeping);
    EXPECT_EQ(readPumping(*behind, toBehind.size()), toBehind);
    pumpPasses(3);
    EXPECT_FALSE(behind->readable()) << "each held position went out once";
}

TEST_F(NetworkTest, PausedClientKeepsItsPacketsUntilResumed) {
    auto client = opened(0);
    auto frameTagged = [](uint8_t tag) { return TestClient::frame(0x82, {0x20, tag}); };
    auto tags = [&] {
        std::vector<int> out;
        for (const Bytes& packet : handler.packets(0)) out.push_back(packet[1]);
        return out;
    };
    // The handler pauses on packets 1 and 4, as the login does while it
    // verifies a session.
    handler.packetHook = [&](int clientId, Packet& packet) {
        if (packet.data[1] == 1 || packet.data[1] == 4) network->pauseReading(clientId);
    };

    Bytes burst;
    for (uint8_t tag : {1, 2, 3}) {
        const Bytes frame = frameTagged(tag);
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    client->send(burst);
    ASSERT_TRUE(pumpUntil([&] { return tags().size() == 1; }));
    pumpPasses(5);
    EXPECT_EQ(tags(), (std::vector<int>{1})) << "paused before the next packet of the same receive";

    // Resumed with nothing new on the socket: the next wait hands on the
    // buffered packets instead of sleeping out its time first.
    network->resumeReading(0);
    const auto before = std::chrono::steady_clock::now();
    network->wait(20000);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10)) << "slept out its time";
    EXPECT_EQ(tags(), (std::vector<int>{1, 2, 3}));

    // While paused nothing is handed on; on resume what was buffered comes
    // first, then what waited in the socket.
    Bytes more = frameTagged(4);
    const Bytes fifth = frameTagged(5);
    more.insert(more.end(), fifth.begin(), fifth.end());
    client->send(more);
    ASSERT_TRUE(pumpUntil([&] { return tags().size() == 4; }));
    client->send(frameTagged(6));
    pumpPasses(5);
    EXPECT_EQ(tags().size(), 4u);
    network->resumeReading(0);
    ASSERT_TRUE(pumpUntil([&] { return tags().size() == 6; }));
    EXPECT_EQ(tags(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(connected(0));
}

TEST_F(NetworkTest, PausedClientThatLeavesIsNoticedAndAFloodWaitsInTheNetwork) {
    auto leaving = opened(0);
    auto flooding = opened(1);
    handler.packetHook = [&](int clientId, Packet&) { network->pauseReading(clientId); };
    leaving->send(TestClient::frame(0x82, {0x20, 1}));
    ASSERT_TRUE(pumpUntil([&] { return handler.packets(0).size() == 1; }));
    leaving->close();
    EXPECT_TRUE(pumpUntil([&] { return handler.count('D', 0) == 1; })) << "a paused client that left stayed";

    // Far more than a paused client may have waiting: the rest stays in the
    // network until the client is resumed, and nothing is lost.
    std::vector<Bytes> frames;
    Bytes flood;
    for (int i = 0; i < 3000; ++i) {
        Bytes payload(100, static_cast<uint8_t>(i));
        payload[0] = 0x20;
        frames.push_back(payload);
        const Bytes frame = TestClient::frame(0x82, payload);
        flood.insert(flood.end(), frame.begin(), frame.end());
    }
    ASSERT_GT(flood.size(), 2 * Network::kPausedReadLimit);
    std::thread sender([&] { flooding->send(flood); });
    ASSERT_TRUE(pumpUntil([&] { return handler.packets(1).size() == 1; }));
    pumpPasses(50);
    EXPECT_EQ(handler.packets(1).size(), 1u);
    handler.packetHook = nullptr;
    network->resumeReading(1);
    EXPECT_TRUE(pumpUntil([&] { return handler.packets(1).size() == frames.size(); }));
    sender.join();
    EXPECT_EQ(handler.packets(1), frames);
}

TEST_F(NetworkTest, StartFailsWhenThePortIsTaken) {
    Network second(port, &handler);
    const logtest::LogCapture capture;
    const bool started = second.start();
    const std::string output = capture.text();
    EXPECT_FALSE(started);
    EXPECT_NE(output.find("[ERROR] Bind failed. Port might be in use.\n"), std::string::npos) << output;
    second.wait(0);  // not running: returns at once, touches nothing
    EXPECT_EQ(second.listeningPort(), -1);
}

// The same transport over a layer whose writes can be held to a few bytes,
// to nothing, or made to fail, and whose clock moves only when told.
class NetworkFaultTest : public NetworkTest {
protected:
    void SetUp() override { startNetwork(fake); }

    // The server side of the nth connection accepted in this test.
    platform::SocketHandle socketOf(std::size_t n) { return fake.acceptedSocket(n); }
    // Moves the clock past the pacing of every write made so far, so that
    // what is queued now may leave with the next pass.
    void paceOut() { fake.advanceClockUs(Network::kWritePacingUs); }
    // One pass of the server loop once the clock has moved on by ms.
    void passAfter(int64_t ms) {
        fake.advanceClock(ms);
        network->wait(0);
    }
    // What has arrived for client so far, without waiting.
    static Bytes arrived(TestClient& client) {
        Bytes out;
        uint8_t chunk[4096];
        long got;
        while ((got = client.receiveNow(chunk, sizeof chunk)) > 0) out.insert(out.end(), chunk, chunk + got);
        return out;
    }
    // At least one byte for client, waited for as long as a read waits,
    // then whatever else has arrived (a braced list is evaluated in order):
    // for a pass that has just written.
    static Bytes awaitArrived(TestClient& client) { return concat({client.read(1), arrived(client)}); }
};

TEST_F(NetworkFaultTest, RefusalsWaitForTheirRequestOnlyWithinTheirBound) {
    // Every connection is refused. Those that send nothing wait for their
    // request, kMaxRefusals of them at most and kRefusalMs each; beyond the
    // bound, and once the time is up, a refused connection gets the close
    // frame alone, before any upgrade, as from a server that cannot wait.
    useLimits(0, 16);
    const Bytes refused = closeFrame(1008, "Too many connections from this IP");
    std::vector<std::unique_ptr<TestClient>> silent;
    for (std::size_t i = 0; i < Network::kMaxRefusals; ++i) {
        silent.push_back(std::make_unique<TestClient>(port));
        ASSERT_TRUE(pumpUntil([&] { return socketOf(i) != platform::kInvalidSocket; })) << i;
    }
    TestClient beyond(port);
    ASSERT_TRUE(pumpUntil([&] { return beyond.readable(); }));
    EXPECT_EQ(beyond.readToEnd(), refused);
    for (auto& client : silent) EXPECT_FALSE(client->readable());

    // Within its time a request is still answered in full.
    silent[0]->send(TestClient::request());
    EXPECT_EQ(readPumping(*silent[0], 129), bytesOf(kSampleResponse));
    EXPECT_EQ(framePumping(*silent[0]), refused);

    passAfter(Network::kRefusalMs);
    EXPECT_TRUE(silent[0]->readToEnd().empty()) << "answered, then closed when its time was up";
    for (std::size_t i = 1; i < silent.size(); ++i) EXPECT_EQ(silent[i]->readToEnd(), refused) << i;
    EXPECT_TRUE(handler.events().empty());
}

TEST_F(NetworkFaultTest, ASocketTheSystemWillNotSetUpIsClosedWithALineThatSaysWhy) {
    static const struct {
        FakeSockets::Option option;
        const char* line;
    } cases[] = {
        {FakeSockets::Option::NonBlocking,
         "[ERROR] Closed a new connection from 127.0.0.1: setting it non-blocking failed: Invalid argument\n"},
        {FakeSockets::Option::UnsentLimit,
         "[ERROR] Closed a new connection from 127.0.0.1: limiting its unsent bytes failed: Invalid argument\n"},
        {FakeSockets::Option::UnacknowledgedLimit,
         "[ERROR] Closed a new connection from 127.0.0.1: limiting how long its bytes may go unacknowledged "
         "failed: Invalid argument\n"},
    };
    for (const auto& c : cases) {
        fake.failOption(c.option, "Invalid argument");
        const logtest::LogCapture capture;
        TestClient client(port);
        ASSERT_TRUE(pumpUntil([&] { return client.readable(); })) << c.line;
        EXPECT_TRUE(client.readToEnd().empty()) << c.line;
        EXPECT_EQ(capture.text(), c.line);
        EXPECT_FALSE(occupied(0)) << c.line;
        fake.failOption(c.option, "");
    }
    EXPECT_TRUE(handler.events().empty());
    auto served = opened(0);
}

TEST_F(NetworkFaultTest, AFailingWaitIsLoggedWithItsCauseAndPausesLongerEachTime) {
    // Each failed pass is its wait, then a pause over the wake pair alone;
    // the pause doubles while the waits keep failing, and a wait that works
    // starts it afresh.
    const auto pausesAfter = [&](std::size_t from) {
        std::vector<int> pauses;
        const auto waits = fake.waitLog();
        for (std::size_t i = from; i < waits.size(); ++i) {
            if (waits[i].first == 1) pauses.push_back(waits[i].second);
        }
        return pauses;
    };
    const logtest::LogCapture capture;
    std::size_t from = fake.waitLog().size();
    fake.failWaits(3, "Bad file descriptor");
    for (int i = 0; i < 4; ++i) network->wait(0);
    EXPECT_EQ(pausesAfter(from), (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(capture.text(), "[ERROR] select() failed: Bad file descriptor\n"
                              "[ERROR] select() failed: Bad file descriptor\n"
                              "[ERROR] select() failed: Bad file descriptor\n");
    from = fake.waitLog().size();
    fake.failWaits(1, "Bad file descriptor");
    network->wait(0);
    EXPECT_EQ(pausesAfter(from), (std::vector<int>{1}));
}

TEST_F(NetworkFaultTest, SendsOnlyQueueAndWhatQueuesUpLeavesInOnePacedWrite) {
    auto client = opened(0);
    const platform::SocketHandle socket = socketOf(0);
    const int writes = fake.writesTo(socket);
    const int wakes = fake.writesTo(fake.wakeWriter());
    Bytes expected;
    for (int i = 0; i < 100; ++i) {
        const Bytes payload = payloadOf(10 + i % 7, static_cast<uint8_t>(i));
        network->sendPacket(0, packetOf(payload));
        const Bytes frame = frameOf(payload);
        expected.insert(expected.end(), frame.begin(), frame.end());
    }
    EXPECT_EQ(fake.writesTo(socket), writes) << "a send never touches the socket";
    EXPECT_FALSE(client->readable());
    EXPECT_EQ(fake.writesTo(fake.wakeWriter()), wakes) << "the pass they run in writes them: no wake";

    // The upgrade response was written in this millisecond of the clock.
    network->wait(0);
    EXPECT_EQ(fake.writesTo(socket), writes) << "paced";
    paceOut();
    network->wait(0);
    EXPECT_EQ(fake.writesTo(socket), writes + 1);
    EXPECT_EQ(readPumping(*client, expected.size()), expected);

    // Sends between two waits leave with the next wait that pacing allows.
    network->sendPacket(0, packetOf({0x20, 1}));
    EXPECT_EQ(fake.writesTo(fake.wakeWriter()), wakes);
    paceOut();
    network->wait(0);
    EXPECT_EQ(client->read(4), frameOf({0x20, 1}));
}

TEST_F(NetworkFaultTest, WakeFromAnotherThreadEndsAWaitUnderWayOnce) {
    auto client = opened(0);
    paceOut();
    const int wakes = fake.writesTo(fake.wakeWriter());
    network->wake();
    network->wake();
    EXPECT_EQ(fake.writesTo(fake.wakeWriter()), wakes + 1) << "no second byte while one is on its way";
    network->wait(0);

    // Once that byte is gone, a wake from another thread writes again and
    // ends the wait under way long before its time-out.
    const int waits = fake.waits();
    std::thread waker([&] {
        while (fake.waits() == waits) std::this_thread::yield();
        network->wake();
    });
    const auto began = std::chrono::steady_clock::now();
    network->wait(60000);
    waker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    EXPECT_EQ(fake.writesTo(fake.wakeWriter()), wakes + 2);
}

TEST_F(NetworkFaultTest, ADisconnectBehindMorePiecesThanOneWriteTakesStillEndsWithTheCloseFrame) {
    // Shared frames, a piece each: more than one gathered write takes.
    auto client = opened(0);
    Bytes stream;
    for (int i = 0; i < static_cast<int>(platform::Sockets::kMaxSendBuffers) + 6; ++i) {
        const Bytes payload = payloadOf(Network::kShareThreshold, static_cast<uint8_t>(i));
        network->sendPacket(0, packetOf(payload));
        stream = concat({stream, frameOf(payload)});
    }
    network->disconnectClient(0, "Kicked from server", 1000);
    const Bytes got = client->readToEnd();
    const Bytes close = closeFrame(1000, "Kicked from server");
    ASSERT_GT(got.size(), close.size());
    EXPECT_EQ(Bytes(got.end() - static_cast<std::ptrdiff_t>(close.size()), got.end()), close);
    const Bytes data(got.begin(), got.end() - static_cast<std::ptrdiff_t>(close.size()));
    EXPECT_EQ(data.size() % frameOf(payloadOf(Network::kShareThreshold, 0)).size(), 0u) << "whole frames first";
    EXPECT_TRUE(std::equal(data.begin(), data.end(), stream.begin())) << "a prefix of its stream";
}

TEST_F(NetworkFaultTest, PartialWritesResumeExactlyWhereTheyStopped) {
    // Small frames copied and large ones shared (two of them level images),
    // alternating, more pieces than one gathered write takes; socket limits
    // that cut inside every piece, that end inside some, and none.
    static const std::size_t limits[] = {7, 1000, 0};
    std::size_t accepts = 0;
    for (std::size_t limit : limits) {
        auto client = opened(0);
        paceOut();
        if (limit > 0) fake.limitWrites(socketOf(accepts), limit);
        ++accepts;
        Bytes expected;
        for (int i = 0; i < 40; ++i) {
            const Bytes small = payloadOf(5 + i, static_cast<uint8_t>(i));
            const Bytes large = payloadOf(Network::kShareThreshold + 3 * i, static_cast<uint8_t>(i), 1);
            network->sendPacket(0, packetOf(small));
            if (i % 20 == 10) {
                network->sendLevel(0, Network::encodeFrame(packetOf(large)), {});
            } else {
                network->sendPacket(0, packetOf(large));
            }
            for (const Bytes* payload : {&small, &large}) {
                const Bytes frame = frameOf(*payload);
                expected.insert(expected.end(), frame.begin(), frame.end());
            }
        }
        EXPECT_EQ(readPumping(*client, expected.size()), expected) << "at most " << limit << " bytes per write";
        pumpPasses(3);
        EXPECT_FALSE(client->readable()) << limit;
        network->disconnectClient(0, "", 1000);
    }
}

TEST_F(NetworkFaultTest, DisconnectSendsWhatIsQueuedAndTheCloseFrameInOneWrite) {
    auto client = opened(0);
    const platform::SocketHandle socket = socketOf(0);
    const Bytes small = payloadOf(40, 1);
    const Bytes large = payloadOf(3000, 2);
    network->sendPacket(0, packetOf(small));
    network->sendPacket(0, packetOf(large));
    // The first frame leaves in part; the rest follows from where it stopped.
    paceOut();
    fake.limitWrites(socket, 5);
    network->wait(0);
    fake.freeWrites(socket);
    const int writes = fake.writesTo(socket);
    network->disconnectClient(0, "Kicked from server", 1000);
    EXPECT_EQ(fake.writesTo(socket), writes + 1);

    EXPECT_EQ(client->readToEnd(), concat({frameOf(small), frameOf(large), closeFrame(1000, "Kicked from server")}));
    EXPECT_EQ(handler.count('D', 0), 1);
}

TEST_F(NetworkFaultTest, ClientsThatDoNotReadAreEndedAndReportedOnce) {
    // What the slow client is sent on every pass: a small frame, a shared
    // frame of a quarter of the hard limit (own bytes), or the same as a
    // level image (counted by number, not by size).
    enum class Flood { Small, Shared, Image };
    const Bytes floodPayload = payloadOf(Network::kOwnBytesHardLimit / 4, 9);
    const Network::SharedFrame floodFrame = Network::encodeFrame(packetOf(floodPayload));
    static const struct {
        const char* name;
        std::size_t perWrite;  // 0: the socket takes nothing
        Flood flood;
        int64_t stepMs;        // the clock between passes
    } cases[] = {
        {"takes nothing, ended by the stall", 0, Flood::Small, 1000},
        {"takes nothing, ended by the hard limit", 0, Flood::Shared, 1},
        {"takes a little now and then, ended by the hard limit", 100, Flood::Shared, 1000},
        {"takes nothing, ended by its third level image", 0, Flood::Image, 1},
    };
    // One connection per address, so each next round shows that the ended
    // connection gave its address count back.
    useLimits(1, 16);
    auto other = opened(0, "127.0.0.2");
    std::size_t accepts = 1;
    int reports = 0;
    network->markLoggedIn(0);
    for (const auto& c : cases) {
        auto slow = opened(1);
        // Logged in, so the login time-out stays out of the way.
        network->markLoggedIn(1);
        // A socket that takes nothing has a peer whose window is closed.
        if (c.perWrite == 0) fake.reportPeerWindow(socketOf(accepts), 0);
        fake.limitWrites(socketOf(accepts++), c.perWrite);
        Bytes expectedByOther;
        std::size_t queued = 0;
        std::size_t sends = 0;
        int passes = 0;
        bool endedBySend = false;
        while (connected(1) && passes < 100) {
            if (c.flood == Flood::Small) network->sendPacket(1, packetOf(payloadOf(50, 1)));
            if (c.flood == Flood::Shared) network->sendPacket(1, packetOf(floodPayload));
            if (c.flood == Flood::Image) network->sendLevel(1, floodFrame, {});
            queued += c.flood == Flood::Small ? 0 : floodFrame->size();
            ++sends;
            const Bytes toOther = payloadOf(30, static_cast<uint8_t>(passes));
            network->sendPacket(0, packetOf(toOther));
            const Bytes frame = frameOf(toOther);
            expectedByOther.insert(expectedByOther.end(), frame.begin(), frame.end());
            if (!connected(1)) {
                endedBySend = true;
                break;
            }
            passAfter(c.stepMs);
            ++passes;
        }
        ASSERT_FALSE(connected(1)) << c.name;
        if (c.flood == Flood::Shared) {
            EXPECT_TRUE(endedBySend) << c.name;
            EXPECT_GT(queued, Network::kOwnBytesHardLimit) << c.name << ": not before the limit";
            EXPECT_LE(queued, Network::kOwnBytesHardLimit + floodFrame->size()) << c.name << ": at the send past it";
        } else if (c.flood == Flood::Image) {
            EXPECT_TRUE(endedBySend) << c.name;
            EXPECT_EQ(sends, Network::kMaxQueuedImages + 1) << c.name;
        } else {
            EXPECT_EQ(passes * c.stepMs, Network::kSendStallMs) << c.name << ": at five seconds, not before";
        }
        EXPECT_EQ(network->getClientIp(1), "") << c.name;
        EXPECT_EQ(handler.count('D', 1), reports) << c.name << ": reported by the next wait only";

        paceOut();
        EXPECT_EQ(readPumping(*other, expectedByOther.size()), expectedByOther) << c.name;
        EXPECT_EQ(handler.count('D', 1), ++reports) << c.name;
        EXPECT_EQ(handler.events().back().thread, std::this_thread::get_id());
        pumpPasses(3);
        EXPECT_EQ(handler.count('D', 1), reports) << c.name << ": once";

        // What the slow client got is a prefix of its stream: its close frame
        // waits behind the frame begun, and its socket takes no more.
        const Bytes got = slow->readToEnd();
        if (c.perWrite == 0) {
            EXPECT_TRUE(got.empty()) << c.name;
        } else {
            ASSERT_GT(got.size(), 0u) << c.name;
            ASSERT_LE(got.size(), floodFrame->size()) << c.name;
            EXPECT_TRUE(std::equal(got.begin(), got.end(), floodFrame->begin())) << c.name;
        }
    }
}

TEST_F(NetworkFaultTest, SlowButLiveClientIsNeverEndedByTheStall) {
    // A thousand bytes every 4.999 s: far longer than five seconds in all,
    // but never five seconds without progress.
    auto client = opened(0);
    network->markLoggedIn(0);
    const platform::SocketHandle socket = socketOf(0);
    const Bytes data = payloadOf(40000, 1);
    network->sendPacket(0, packetOf(data));
    const Bytes expected = frameOf(data);
    Bytes got;
    for (int round = 0; round < 100 && got.size() < expected.size(); ++round) {
        fake.limitWrites(socket, 0);
        passAfter(Network::kSendStallMs - 1);
        fake.limitWrites(socket, 1000);
        passAfter(0);
        ASSERT_TRUE(connected(0)) << "round " << round;
        // The bytes reach the client soon after the write.
        const Bytes now = awaitArrived(*client);
        got.insert(got.end(), now.begin(), now.end());
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(handler.count('D', 0), 0);
}

TEST_F(NetworkFaultTest, OwnBytesAboveTheSoftLimitForTooLongEndTheConnection) {
    // Two shared frames, together above the soft limit, the second alone
    // at most at it; the socket takes a byte at a time, so the stall never
    // ends the connection.
    const Bytes first = payloadOf(20000, 1);
    const Bytes second = payloadOf(250000, 2);
    const Bytes third = payloadOf(300000, 3);
    const std::size_t counted = frameOf(second).size() + OutgoingQueue::kPieceOverhead;
    ASSERT_LE(counted, Network::kOwnBytesSoftLimit);
    ASSERT_GT(counted + frameOf(first).size() + OutgoingQueue::kPieceOverhead, Network::kOwnBytesSoftLimit);
    ASSERT_GT(frameOf(third).size(), Network::kOwnBytesSoftLimit);
    static const struct {
        const char* name;
        int64_t dipMs;    // the pass at which the socket takes the first frame whole; 0: none
        int64_t againMs;  // after that pass a third frame goes above the limit again
        int64_t endedMs;  // the pass that ends the connection
    } cases[] = {
        {"stays above from the start", 0, 0, Network::kOwnBytesSoftMs},
        {"dips to the limit at 6 s, above again at 7 s", 6000, 7000, 7000 + Network::kOwnBytesSoftMs},
    };
    useLimits(10, 16);
    std::size_t accepts = 0;
    int reports = 0;
    for (const auto& c : cases) {
        auto client = opened(0);
        network->markLoggedIn(0);
        const platform::SocketHandle socket = socketOf(accepts++);
        const int64_t start = fake.nowMs();
        fake.limitWrites(socket, 1);
        // The kernel's unsent bytes are not what this is about: the socket
        // tells none, so a slow link's writes are not cut to them.
        fake.reportUnsent(socket, -1);
        network->sendPacket(0, packetOf(first));
        network->sendPacket(0, packetOf(second));
        std::size_t received = 0;
        int64_t endedMs = -1;
        for (int64_t t = 1000; t <= 30000; t += 1000) {
            // Every pass writes: a byte, or at the dip the rest of the first frame.
            const bool dip = t == c.dipMs;
            const std::size_t rest = dip ? frameOf(first).size() - received : 0;
            if (dip) fake.limitWrites(socket, rest);
            passAfter(1000);
            if (!connected(0)) {
                endedMs = t;
                break;
            }
            received += (dip ? client->read(rest) : awaitArrived(*client)).size();
            if (dip) {
                ASSERT_GE(received, frameOf(first).size()) << c.name << ": the first frame left whole";
                fake.limitWrites(socket, 1);
            }
            if (t == c.againMs) network->sendPacket(0, packetOf(third));
        }
        EXPECT_EQ(endedMs, c.endedMs) << c.name << " (since " << start << " ms)";
        EXPECT_EQ(handler.count('D', 0), reports) << c.name << ": reported by the next wait only";
        network->wait(0);
        EXPECT_EQ(handler.count('D', 0), ++reports) << c.name;
    }
}

TEST_F(NetworkFaultTest, HonestPlayerOnAOneMegabyteLinkMeetsNoLimit) {
    // A full server at 20 ticks a second as one player sees it, on a link
    // that takes 1 MB/s (50,000 bytes in each pass of 50 ms): the image of a
    // generated level (about 0.8 MB), then every tick the positions of 127
    // others (25 bytes each on the wire) and every fifth tick a burst of
    // 1000 block updates (16 bytes each). The player reads for thirty
    // seconds, three times the soft limit's time.
    auto client = opened(0);
    network->markLoggedIn(0);
    paceOut();
    fake.limitWrites(socketOf(0), 50000);
    const Network::SharedFrame image = Network::encodeFrame(packetOf(payloadOf(800000, 0x12)));
    network->sendLevel(0, image, {});
    Bytes expected(image->begin(), image->end());
    Bytes got;
    auto send = [&](const Bytes& payload) {
        network->sendPacket(0, packetOf(payload));
        const Bytes frame = frameOf(payload);
        expected.insert(expected.end(), frame.begin(), frame.end());
    };
    for (int tick = 1; tick <= 20 * 30; ++tick) {
        for (int other = 1; other < CLIENT_SLOTS; ++other) {
            send(payloadOf(23, static_cast<uint8_t>(other), static_cast<uint8_t>(tick)));
        }
        if (tick % 5 == 0) {
            for (int update = 0; update < 1000; ++update) {
                send(payloadOf(14, static_cast<uint8_t>(update), static_cast<uint8_t>(tick)));
            }
        }
        passAfter(50);
        ASSERT_TRUE(connected(0)) << "tick " << tick;
        const Bytes now = arrived(*client);
        got.insert(got.end(), now.begin(), now.end());
    }
    fake.freeWrites(socketOf(0));
    const Bytes rest = readPumping(*client, expected.size() - got.size());
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_TRUE(got == expected) << "got " << got.size() << " of " << expected.size() << " bytes, or other ones";
    EXPECT_EQ(handler.count('D', 0), 0);
}

TEST_F(NetworkFaultTest, LevelImagesCountByNumberNotBySize) {
    // Each image is twice the hard limit: counted as own bytes, any one of
    // them would end the connection. The socket takes nothing.
    auto imageOf = [](uint8_t tag) {
        return Network::encodeFrame(packetOf(payloadOf(2 * Network::kOwnBytesHardLimit, tag)));
    };
    const Network::SharedFrame a = imageOf(1);
    const Network::SharedFrame b = imageOf(2);
    // Each letter: sendLevel of that image.
    static const struct {
        const char* steps;
        int endingStep;  // the step that ends the connection, or -1
    } cases[] = {
        {"AB", -1}, {"AA", -1}, {"ABA", 2}, {"AAA", 2},
    };
    std::size_t accepts = 0;
    for (const auto& c : cases) {
        auto client = opened(0);
        network->markLoggedIn(0);
        fake.limitWrites(socketOf(accepts++), 0);
        int ending = -1;
        for (int i = 0; c.steps[i] != '\0' && ending < 0; ++i) {
            network->sendLevel(0, c.steps[i] == 'A' ? a : b, {});
            if (!connected(0)) ending = i;
        }
        EXPECT_EQ(ending, c.endingStep) << c.steps;
        const int reports = handler.count('D', 0);
        network->wait(0);
        if (ending >= 0) {
            EXPECT_EQ(handler.count('D', 0), reports + 1) << c.steps;
            EXPECT_TRUE(client->readToEnd().empty()) << c.steps << ": a socket that takes nothing gets nothing";
        } else {
            EXPECT_TRUE(connected(0)) << c.steps;
            network->disconnectClient(0, "", 1000);
        }
    }
}

TEST_F(NetworkFaultTest, OneImageInManyQueuesEndsNoneOfThem) {
    // Eight slow readers hold the same image, twice the hard limit, and own
    // bytes below the soft limit behind it, for twenty seconds: the image
    // costs its memory once and counts in no queue's own bytes.
    constexpr int kClients = 8;
    useLimits(kClients, kClients);
    const Network::SharedFrame image =
        Network::encodeFrame(packetOf(payloadOf(2 * Network::kOwnBytesHardLimit, 1)));
    const Packet own = packetOf(payloadOf(Network::kOwnBytesSoftLimit - 1024, 2));
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int id = 0; id < kClients; ++id) {
        clients.push_back(opened(id));
        network->markLoggedIn(id);
        fake.limitWrites(socketOf(static_cast<std::size_t>(id)), 100);
        network->sendLevel(id, image, {});
        network->sendPacket(id, own);
    }
    for (int second = 1; second <= 20; ++second) {
        passAfter(1000);
        for (int id = 0; id < kClients; ++id) {
            ASSERT_TRUE(connected(id)) << "client " << id << " after " << second << " s";
            arrived(*clients[static_cast<std::size_t>(id)]);
        }
    }
    EXPECT_EQ(handler.countAll('D'), 0);
}

TEST_F(NetworkFaultTest, ALevelThatStopsMovingEndsItsConnectionAndNothingElseOfTheLevelDoes) {
    // Three readers take a large level a little every second. The level is
    // judged over spans of kLevelTakeMs; meanwhile what queues behind it,
    // above the soft limit, starts no count. The slow one takes less than
    // the floor rate and is ended after the first span; the second finishes
    // within it; the third takes more than the floor rate, and is still
    // taking its level after two spans.
    useLimits(10, 16);
    const Network::SharedFrame image = Network::encodeFrame(packetOf(payloadOf(1000000, 1)));
    const Packet behindIt = packetOf(payloadOf(Network::kOwnBytesSoftLimit, 2));
    auto slow = opened(0);
    auto finishing = opened(1);
    auto steady = opened(2);
    // Bytes a write: each pass writes once or twice.
    const std::size_t perWrite[] = {100, 100, 1200};
    for (int id : {0, 1, 2}) {
        network->markLoggedIn(id);
        fake.limitWrites(socketOf(static_cast<std::size_t>(id)), perWrite[id]);
        network->sendLevel(id, image, {});
        network->sendPacket(id, behindIt);
    }
    const std::size_t total = image->size() + frameOf(behindIt.data).size();
    std::size_t finished = 0;
    std::size_t steadyGot = 0;
    const logtest::LogCapture capture;
    for (int64_t t = 1000; t <= 2 * Network::kLevelTakeMs + 1000; t += 1000) {
        passAfter(1000);
        ASSERT_EQ(connected(0), t < Network::kLevelTakeMs) << t << " ms";
        ASSERT_TRUE(connected(1)) << t << " ms";
        ASSERT_TRUE(connected(2)) << t << " ms";
        arrived(*slow);
        finished += arrived(*finishing).size();
        steadyGot += arrived(*steady).size();
        if (t == Network::kLevelTakeMs / 2) {
            // The second one's link opens up: it takes the level and the rest.
            fake.freeWrites(socketOf(1));
            finished += readPumping(*finishing, total - finished).size();
            ASSERT_EQ(finished, total);
        }
    }
    EXPECT_LT(steadyGot, image->size()) << "the level took the steady reader longer than two spans";
    network->wait(0);
    const std::string log = capture.text();
    EXPECT_NE(log.find("[NET] Closed connection ID 0 from 127.0.0.1: acknowledged under 120 KiB of its level "
                       "in 120 s\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(handler.count('D', 0), 1);
    EXPECT_EQ(handler.countAll('D'), 1);
}

TEST_F(NetworkFaultTest, AClientEndedByARuleIsToldWhyAndTheLogSaysWhichRule) {
    // A client that takes 4 KiB a write while it is sent 64 KiB a second
    // in small frames: its own bytes pass the soft limit within seconds
    // and stay above it. The close frame follows the frame being written.
    auto client = opened(0);
    network->markLoggedIn(0);
    paceOut();
    fake.limitWrites(socketOf(0), 4096);
    Bytes stream;
    Bytes got;
    const logtest::LogCapture capture;
    int seconds = 0;
    while (connected(0) && seconds < 60) {
        for (int i = 0; i < 64; ++i) {
            const Bytes payload = payloadOf(1000, static_cast<uint8_t>(i), static_cast<uint8_t>(seconds));
            network->sendPacket(0, packetOf(payload));
            const Bytes f = frameOf(payload);
            stream.insert(stream.end(), f.begin(), f.end());
        }
        passAfter(1000);
        ++seconds;
        const Bytes more = arrived(*client);
        got.insert(got.end(), more.begin(), more.end());
    }
    network->wait(0);
    const std::string log = capture.text();
    got = concat({got, client->readToEnd()});
    const Bytes close = closeFrame(Network::kBoundCloseCode, "Not keeping up");
    ASSERT_GT(got.size(), close.size());
    const Bytes data(got.begin(), got.end() - static_cast<std::ptrdiff_t>(close.size()));
    EXPECT_EQ(Bytes(got.end() - static_cast<std::ptrdiff_t>(close.size()), got.end()), close);
    EXPECT_EQ(data.size() % frameOf(payloadOf(1000, 0)).size(), 0u) << "whole frames before the close";
    EXPECT_TRUE(std::equal(data.begin(), data.end(), stream.begin())) << "a prefix of its stream";
    EXPECT_NE(log.find("[NET] Closed connection ID 0 from 127.0.0.1: more than 256 KiB waited to be sent for 10 s\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(handler.count('D', 0), 1);

    // A handler that holds its lines back gets asked and nothing is written.
    auto next = opened(0);
    handler.allowLog = false;
    const int asks = handler.logAsks;
    const logtest::LogCapture quiet;
    network->sendPacket(0, packetOf(payloadOf(Network::kOwnBytesHardLimit + 1, 3)));
    network->wait(0);
    EXPECT_EQ(quiet.text(), "");
    EXPECT_EQ(handler.logAsks, asks + 1);
    EXPECT_EQ(next->readToEnd(), closeFrame(Network::kBoundCloseCode, "Too much data waiting"));
}

TEST_F(NetworkFaultTest, ASlowLinkIsGivenWhatFillsTheKernelsUnsentBytesToTheLimitAndNoMore) {
    auto client = opened(0);
    network->markLoggedIn(0);
    const platform::SocketHandle socket = socketOf(0);
    const Bytes payload = payloadOf(100000, 1);
    const Bytes expected = frameOf(payload);
    paceOut();
    // A write the socket does not take whole marks the link as slow.
    fake.limitWrites(socket, 1000);
    network->sendPacket(0, packetOf(payload));
    network->wait(0);
    fake.freeWrites(socket);
    Bytes got = awaitArrived(*client);
    ASSERT_GE(got.size(), 1000u);
    static const struct {
        int64_t unsent;     // what the kernel is said to hold unsent
        std::size_t taken;  // what the next pass hands it
    } steps[] = {
        {Network::kUnsentLimit - 3000, 3000},
        {Network::kUnsentLimit, 0},
        {Network::kUnsentLimit + 5000, 0},
        // Nothing unsent: the link has caught up, and is not slow any more
        // once the queue is empty.
        {0, Network::kUnsentLimit},
    };
    // One pass each: the fake's socket is writable in every one, as a real
    // one is not once its unsent bytes are at the limit.
    for (const auto& step : steps) {
        fake.reportUnsent(socket, step.unsent);
        passAfter(10);
        const Bytes now = step.taken > 0 ? concat({client->read(step.taken), arrived(*client)}) : arrived(*client);
        EXPECT_EQ(now.size(), step.taken) << "unsent " << step.unsent;
        got = concat({got, now});
    }
    // The rest, at once: whatever the kernel is said to hold, the link is no
    // longer taken for slow. (It is again after a write it does not take
    // whole, which here does not happen.)
    fake.reportUnsent(socket, 0);
    passAfter(10);
    fake.reportUnsent(socket, Network::kUnsentLimit);
    got = concat({got, readPumping(*client, expected.size() - got.size())});
    EXPECT_EQ(got, expected);
}

TEST_F(NetworkFaultTest, APeerIsJudgedByWhatItAcknowledgesAndItsWindow) {
    // The socket took its fill; from then on it takes nothing, as a socket
    // does while the kernel has not yet signalled room. The peer goes on
    // acknowledging, a little every two seconds, then stops. Its window is
    // then closed (it stopped reading), or open (the path holds what it has
    // not acknowledged: congested, or dead); where the OS does not tell the
    // window, a peer with nothing in flight has closed it.
    constexpr int64_t kUnknown = -1;
    constexpr int64_t kInFlight = 0;  // unsent bytes: none, all in flight
    constexpr int64_t kAllUnsent = -2;  // unsent bytes: all that is unacknowledged
    static const struct {
        const char* name;
        int64_t window;
        int64_t unsent;
        int64_t endsAfterMs;  // the last acknowledgement
        const char* log;
    } cases[] = {
        {"window closed, a segment in flight", 0, kInFlight, Network::kSendStallMs,
         "stopped reading: its window stayed closed for 5 s"},
        {"window unknown, nothing in flight", kUnknown, kAllUnsent, Network::kSendStallMs,
         "stopped reading: its window stayed closed for 5 s"},
        {"window open, bytes in flight", 65536, kInFlight, Network::kDeadPathMs, "acknowledged nothing for 60 s"},
        {"window unknown, bytes in flight", kUnknown, kInFlight, Network::kDeadPathMs,
         "acknowledged nothing for 60 s"},
    };
    std::size_t accepts = 0;
    for (const auto& c : cases) {
        auto client = opened(0);
        network->markLoggedIn(0);
        const platform::SocketHandle socket = socketOf(accepts++);
        paceOut();
        fake.limitWrites(socket, 20000);
        network->sendPacket(0, packetOf(payloadOf(100000, 1)));
        network->wait(0);
        fake.limitWrites(socket, 0);
        fake.reportPeerWindow(socket, c.window);
        int64_t unacknowledged = 20000;
        int64_t sinceLastMs = -1;
        const logtest::LogCapture capture;
        for (int second = 1; connected(0) && second < 200; ++second) {
            if (second % 2 == 0 && second <= 20) unacknowledged -= 1000;
            fake.reportUnacknowledged(socket, unacknowledged);
            fake.reportUnsent(socket, c.unsent == kAllUnsent ? unacknowledged : c.unsent);
            passAfter(1000);
            // The last acknowledgement is seen at 20 s.
            if (second >= 20) sinceLastMs = (second - 20) * int64_t{1000};
        }
        EXPECT_EQ(sinceLastMs, c.endsAfterMs) << c.name;
        network->wait(0);
        EXPECT_NE(capture.text().find("[NET] Closed connection ID 0 from 127.0.0.1: " + std::string(c.log) + "\n"),
                  std::string::npos)
            << c.name << ": " << capture.text();
        EXPECT_FALSE(occupied(0)) << c.name;
    }
}

TEST_F(NetworkFaultTest, FailedWriteFreesTheSlotAndIsReportedBeforeTheSlotIsReused) {
    useLimits(1, 16);
    auto client = opened(0);
    fake.failWrites(socketOf(0));
    network->sendPacket(0, packetOf({0x20}));
    EXPECT_TRUE(connected(0)) << "the send only queues";
    paceOut();
    network->wait(0);
    EXPECT_FALSE(connected(0));
    network->sendPacket(0, packetOf({0x01}));  // the slot is free: dropped
    EXPECT_EQ(handler.count('D', 0), 0);

    // A newcomer from the same address waits in the backlog; the slot goes to
    // it only after the failed connection was reported.
    TestClient newcomer(port);
    handler.disconnectHook = [&](int) { EXPECT_EQ(network->getClientIp(0), ""); };
    ASSERT_TRUE(pumpUntil([&] { return occupied(0); }));
    auto events = handler.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, 'D');
    EXPECT_EQ(events[1].clientId, 0);
    EXPECT_TRUE(client->readToEnd().empty()) << "a failed connection gets no close frame";
}

TEST_F(NetworkFaultTest, IdleConnectionsAreEndedAfterTheirTimeOuts) {
    useLimits(10, 16);
    auto pending = accepted(0);  // the clock stands at 0
    auto silent = opened(1);
    auto player = opened(2);
    network->markLoggedIn(2);

    passAfter(Network::kUpgradeTimeoutMs - 1);
    EXPECT_TRUE(occupied(0));
    passAfter(1);
    EXPECT_FALSE(occupied(0)) << "no upgrade within the time-out";
    EXPECT_TRUE(pending->readToEnd().empty());

    // The upgrade time-out counts from the accept, the login time-out from
    // the upgrade.
    auto late = accepted(0);
    passAfter(Network::kUpgradeTimeoutMs - 1);
    late->send(TestClient::request());
    ASSERT_TRUE(pumpUntil([&] { return handler.count('C', 0) == 1; }));
    EXPECT_EQ(late->read(129), bytesOf(kSampleResponse));
    const int64_t lateUpgrade = fake.nowMs();

    passAfter(Network::kLoginTimeoutMs - 1 - fake.nowMs());
    EXPECT_TRUE(connected(1));
    passAfter(1);
    EXPECT_FALSE(connected(1)) << "no login within the time-out";
    EXPECT_EQ(handler.count('D', 1), 1);
    EXPECT_EQ(handler.events().back().thread, std::this_thread::get_id());
    EXPECT_EQ(silent->readToEnd(), closeFrame(1008, "Login timed out"));

    passAfter(lateUpgrade + Network::kLoginTimeoutMs - 1 - fake.nowMs());
    EXPECT_TRUE(connected(0));
    passAfter(1);
    EXPECT_FALSE(connected(0));
    EXPECT_EQ(late->readToEnd(), closeFrame(1008, "Login timed out"));

    // A client that has logged in is not touched, however long it idles.
    passAfter(10 * Network::kLoginTimeoutMs);
    EXPECT_TRUE(connected(2));
    EXPECT_EQ(handler.count('D', 2), 0);
    network->sendPacket(2, packetOf({0x20, 5}));
    EXPECT_EQ(readPumping(*player, 4), frameOf({0x20, 5}));
}

TEST_F(NetworkFaultTest, PongToAClientThatDoesNotReadWaitsInItsQueueLikeAnyFrame) {
    auto client = opened(0);
    network->markLoggedIn(0);
    const platform::SocketHandle socket = socketOf(0);
    paceOut();
    fake.limitWrites(socket, 0);
    fake.reportPeerWindow(socket, 0);
    const int writes = fake.writesTo(socket);
    client->send(TestClient::frame(0x89, bytesOf("ping")));
    // The pass that reads the ping tries to write its pong at once.
    ASSERT_TRUE(pumpUntil([&] { return fake.writesTo(socket) > writes; }));
    passAfter(Network::kSendStallMs - 1);
    EXPECT_TRUE(connected(0));
    passAfter(1);
    EXPECT_FALSE(connected(0)) << "the pong stalled like any frame";
    network->wait(0);
    EXPECT_EQ(handler.count('D', 0), 1);
    EXPECT_TRUE(client->readToEnd().empty());
}

TEST_F(NetworkFaultTest, StopDropsQueuedDataAndClosesEverySocketOnce) {
    auto open = opened(0);
    auto pending = accepted(1);
    fake.limitWrites(socketOf(0), 0);
    network->sendPacket(0, packetOf(payloadOf(100, 1)));
    network->wait(0);
    // Any thread may stop it; the loop's next wait closes.
    std::thread([&] { network->stop(); }).join();
    network->wait(20000);

    EXPECT_TRUE(open->readToEnd().empty()) << "no close frame and no queued data at stop";
    EXPECT_TRUE(pending->readToEnd().empty());
    EXPECT_EQ(fake.totalCloses(), 3) << "the listening socket and two clients, once each";
    network->wait(0);
    network->disconnectClient(0, "x", 1000);
    network->sendPacket(0, packetOf({0x20}));
    network->wake();
    network.reset();
    EXPECT_EQ(fake.totalCloses(), 5) << "then the wake pair, and nothing a second time";
    EXPECT_EQ(handler.countAll('D'), 0);
    EXPECT_EQ(handler.countAll('P'), 0);
}

}  // namespace
