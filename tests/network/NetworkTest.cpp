#include "network/Network.h"

#include "network/WebSocketUtils.h"
#include "common/Config.h"
#include "common/Packet.h"
#include "tests/network/FakeSockets.h"
#include "tests/network/TestClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

constexpr const char* kSampleResponse =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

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

// Records every callback with its thread, and lets a test wait for a
// condition over them from any thread.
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
        record({'C', clientId, {}, std::this_thread::get_id()});
        if (connectHook) connectHook(clientId);
    }
    void onDisconnect(int clientId) override {
        record({'D', clientId, {}, std::this_thread::get_id()});
        if (disconnectHook) disconnectHook(clientId);
    }
    void onPacket(int clientId, Packet& packet) override {
        if (packet.readPos != 1 || packet.data.empty() || packet.id != packet.data[0]) ++malformed;
        record({'P', clientId, packet.data, std::this_thread::get_id()});
        if (packetHook) packetHook(clientId, packet);
    }

    std::vector<Event> events() {
        std::lock_guard<std::mutex> lock(mutex);
        return log;
    }
    int count(char kind, int clientId) {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (auto& e : log) n += e.kind == kind && e.clientId == clientId;
        return n;
    }
    int countAll(char kind) {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (auto& e : log) n += e.kind == kind;
        return n;
    }
    std::vector<Bytes> packets(int clientId) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Bytes> out;
        for (auto& e : log) {
            if (e.kind == 'P' && e.clientId == clientId) out.push_back(e.data);
        }
        return out;
    }
    // For tests whose server loop runs on another thread: true once done
    // holds, false when ten seconds pass without it. done is checked again
    // after every new event.
    bool waitFor(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            // done takes the lock itself; an event recorded while it runs
            // moves the generation on, so its wake-up is never lost.
            const uint64_t seen = generation;
            lock.unlock();
            const bool result = done();
            lock.lock();
            if (result) return true;
            if (!changed.wait_until(lock, deadline, [&] { return generation != seen; })) return false;
        }
    }

    std::atomic<int> malformed{0};

private:
    void record(Event event) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            log.push_back(std::move(event));
            ++generation;
        }
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Event> log;
    uint64_t generation = 0;  // events recorded so far
};

class NetworkTest : public ::testing::Test {
protected:
    void SetUp() override { startNetwork(platform::defaultSockets()); }

    void startNetwork(platform::Sockets& sockets) {
        network = std::make_unique<Network>(0, &handler, sockets);
        ASSERT_TRUE(network->start());
        port = network->listeningPort();
        ASSERT_GT(port, 0);
    }

    void useConfig(const std::map<std::string, std::string>& values) {
        auto config = std::make_shared<Config>();
        for (auto& [key, value] : values) config->set(key, value);
        network->setConfig(config);
    }

    // Runs the server loop on this thread until done holds (ten seconds at most).
    bool pumpUntil(const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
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

    // The bytes a connection refused at accept time receives.
    Bytes refusal(const char* source = "127.0.0.1") {
        TestClient client(port, source);
        EXPECT_TRUE(pumpUntil([&] { return client.readable(); }));
        return client.readToEnd();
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

TEST_F(NetworkTest, KeyHeaderNotWrittenExactlyIsNeverAnswered) {
    static const char* const requests[] = {
        "GET / HTTP/1.1\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
        "GET / HTTP/1.1\r\nSEC-WEBSOCKET-KEY: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
        "GET / HTTP/1.1\r\nSec-WebSocket-Key:dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
    };
    for (const char* request : requests) {
        auto client = accepted(0);
        client->send(std::string(request));
        pumpPasses(10);
        EXPECT_FALSE(client->readable()) << request;
        EXPECT_TRUE(occupied(0)) << "the connection keeps waiting: " << request;
        // The end of a pending connection frees the slot without a callback.
        client->close();
        ASSERT_TRUE(pumpUntil([&] { return !occupied(0); })) << request;
    }
    EXPECT_TRUE(handler.events().empty());
}

TEST_F(NetworkTest, BinaryFramesBecomePacketsAndEverythingElseIsDropped) {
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

    const std::vector<Bytes> expected{packet, packet, {0x11}, {0x12, 9}, {0x13}, {0x14, 4}, Bytes(300, 0x17)};
    EXPECT_EQ(handler.packets(0), expected);
    EXPECT_EQ(handler.malformed, 0);
    EXPECT_FALSE(client->readable()) << "no pong, no close";
    EXPECT_EQ(handler.count('D', 0), 0);
}

TEST_F(NetworkTest, FrameThatCameWithTheRequestWaitsForTheClientsNextData) {
    auto client = accepted(0);
    Bytes piece = bytesOf(TestClient::request());
    const Bytes early = TestClient::frame(0x82, {0x30});
    piece.insert(piece.end(), early.begin(), early.end());
    client->send(piece);
    ASSERT_TRUE(pumpUntil([&] { return handler.count('C', 0) == 1; }));
    pumpPasses(5);
    EXPECT_TRUE(handler.packets(0).empty());
    client->send(TestClient::frame(0x82, {0x31}));
    ASSERT_TRUE(pumpUntil([&] { return handler.packets(0).size() == 2; }));
    EXPECT_EQ(handler.packets(0), (std::vector<Bytes>{{0x30}, {0x31}}));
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
        EXPECT_EQ(client->read(c.header.size()), c.header) << c.size;
        EXPECT_EQ(client->read(c.size), data) << c.size;
    }
}

TEST_F(NetworkTest, DisconnectSendsTheCloseFrameAndReportsOnTheCallingThread) {
    static const struct {
        uint16_t code;
        std::string reason;
        Bytes expected;
    } cases[] = {
        {1008, "Banned!", {0x88, 0x09, 0x03, 0xF0, 'B', 'a', 'n', 'n', 'e', 'd', '!'}},
        {1000, "", {0x88, 0x02, 0x03, 0xE8}},
        {1000, std::string(124, 'k'), [] {
             Bytes b{0x88, 0x7E, 0x00, 0x7E, 0x03, 0xE8};
             b.insert(b.end(), 124, 'k');
             return b;
         }()},
    };
    int reports = 0;
    for (const auto& c : cases) {
        auto client = opened(0);  // the slot is free again each time
        EXPECT_TRUE(network->isConnected(0));
        std::thread::id caller;
        std::thread([&] {
            caller = std::this_thread::get_id();
            network->disconnectClient(0, c.reason, c.code);
        }).join();
        EXPECT_EQ(client->readToEnd(), c.expected) << "reason \"" << c.reason << "\"";
        auto events = handler.events();
        ASSERT_EQ(events.back().kind, 'D');
        EXPECT_EQ(events.back().thread, caller);
        EXPECT_EQ(handler.count('D', 0), ++reports);
        EXPECT_EQ(network->getClientIp(0), "");
        EXPECT_FALSE(network->isConnected(0));
    }
}

TEST_F(NetworkTest, PendingAndOutOfRangeDisconnectsMakeNoCallback) {
    auto client = accepted(0);
    EXPECT_FALSE(network->isConnected(0)) << "pending";
    network->disconnectClient(0, "Kicked from server", 1000);
    EXPECT_TRUE(client->readToEnd().empty()) << "a pending client gets no close frame";
    for (int id : {-1, 0, 1, 127, 128}) {
        network->disconnectClient(id, "x", 1000);
        network->sendPacket(id, packetOf({1, 2}));
        EXPECT_EQ(network->getClientIp(id), "") << id;
        EXPECT_FALSE(network->isConnected(id)) << id;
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

TEST_F(NetworkTest, PerAddressLimitIsThreeWithoutConfigAndCountsEachAddress) {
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

TEST_F(NetworkTest, ConfigLimitsRefuseAtAccept) {
    static const struct {
        const char* maxConnections;
        const char* maxPlayers;
        Bytes expected;
    } cases[] = {
        {"0", "16", closeFrame(1008, "Too many connections from this IP")},
        {"none", "16", closeFrame(1008, "Too many connections from this IP")},
        {"3", "0", closeFrame(1013, "Server Full")},
    };
    for (const auto& c : cases) {
        useConfig({{"max-connections", c.maxConnections}, {"max-players", c.maxPlayers}});
        EXPECT_EQ(refusal(), c.expected) << c.maxConnections << " " << c.maxPlayers;
    }
    EXPECT_TRUE(handler.events().empty());
}

TEST_F(NetworkTest, PlayerLimitCountsOpenSessionsOnly) {
    useConfig({{"max-connections", "10"}, {"max-players", "2"}});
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
    useConfig({{"max-connections", "1000"}, {"max-players", "1000"}});
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int id = 0; id < Network::CLIENT_SLOTS; ++id) {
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

TEST_F(NetworkTest, SlotEndedOnAnotherThreadIsHeldUntilItsReportReturns) {
    auto a = opened(0);
    std::promise<void> entered;
    std::promise<void> release;
    handler.disconnectHook = [&](int) {
        entered.set_value();
        release.get_future().wait();
    };
    std::thread console([&] { network->disconnectClient(0, "Kicked from server", 1000); });
    entered.get_future().wait();

    // While the report runs the slot is free but not given away.
    EXPECT_EQ(network->getClientIp(0), "");
    auto b = accepted(1);
    EXPECT_EQ(network->getClientIp(0), "");

    release.set_value();
    console.join();
    handler.disconnectHook = nullptr;
    auto c = accepted(0);
}

TEST_F(NetworkTest, DisconnectFromAnotherThreadWhileTheLoopReads) {
    // The server loop runs on its own thread, as in the server; a console
    // thread kicks the client while frames keep arriving. Run this under
    // ThreadSanitizer too.
    // A packet whose callback was already under way when the kick freed the
    // slot may still arrive after onDisconnect; the loop must deliver no
    // further packet of that connection once that callback has returned.
    // A handler that kicks and handles packets under one state lock, as the
    // server does, tells such a late packet by isConnected and drops it.
    std::recursive_mutex state;
    std::mutex roundMutex;
    bool gone = false;
    int round = 0;
    std::map<int, int> lateByRound;
    int lateButConnected = 0;
    handler.connectHook = [&](int) {
        std::lock_guard<std::mutex> lock(roundMutex);
        gone = false;
        ++round;
    };
    handler.disconnectHook = [&](int) {
        std::lock_guard<std::mutex> lock(roundMutex);
        gone = true;
    };
    handler.packetHook = [&](int clientId, Packet&) {
        std::lock_guard<std::recursive_mutex> stateLock(state);
        const bool connected = network->isConnected(clientId);
        std::lock_guard<std::mutex> lock(roundMutex);
        if (gone) ++lateByRound[round];
        if (gone && connected) ++lateButConnected;
    };
    // Started after everything it uses, so it is joined before they go.
    std::atomic<bool> loopRunning{true};
    std::thread loop([&] {
        while (loopRunning) network->wait(2);
    });
    struct StopLoop {
        std::atomic<bool>& running;
        std::thread& loop;
        ~StopLoop() {
            running = false;
            loop.join();
        }
    } stopLoop{loopRunning, loop};

    Bytes stream;
    for (int i = 0; i < 400; ++i) {
        Bytes frame = TestClient::frame(0x82, Bytes(60, static_cast<uint8_t>(i)));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    for (int n = 1; n <= 40; ++n) {
        TestClient client(port);
        client.send(TestClient::request());
        ASSERT_TRUE(handler.waitFor([&] { return handler.count('C', 0) == n; })) << n;
        ASSERT_EQ(client.read(129), bytesOf(kSampleResponse));
        const std::size_t before = handler.packets(0).size();
        std::thread sender([&] {
            // The kick may cut this short; errors are expected then.
            std::size_t done = 0;
            while (done < stream.size()) {
                ssize_t sent = ::send(client.fd, stream.data() + done, stream.size() - done, MSG_NOSIGNAL);
                if (sent <= 0) break;
                done += static_cast<std::size_t>(sent);
            }
        });
        const bool reading = handler.waitFor([&] { return handler.packets(0).size() > before; });
        {
            std::lock_guard<std::recursive_mutex> stateLock(state);
            network->disconnectClient(0, "Kicked from server", 1000);
            EXPECT_FALSE(network->isConnected(0));
        }
        sender.join();
        ASSERT_TRUE(reading) << n;
        EXPECT_EQ(handler.count('D', 0), n);
        ASSERT_TRUE(handler.waitFor([&] { return network->getClientIp(0).empty(); }));
    }
    // The loop still runs: read what it recorded under the lock it records with.
    std::lock_guard<std::mutex> lock(roundMutex);
    for (auto& [n, late] : lateByRound) EXPECT_LE(late, 1) << "packets delivered after the disconnect in round " << n;
    EXPECT_EQ(lateButConnected, 0) << "a late packet must not find its connection still open";
    EXPECT_EQ(handler.malformed, 0);
}

TEST_F(NetworkTest, ClientThatStopsReadingIsDroppedAndOthersAreStillServed) {
    // Real sockets and the real clock: the send gives up five seconds after
    // the kernel buffers filled, instead of holding the transport for ever.
    auto reader = opened(0);
    auto stalled = std::make_unique<TestClient>(port, "127.0.0.1", 4096);
    ASSERT_TRUE(pumpUntil([&] { return occupied(1); }));
    stalled->send(TestClient::request());
    ASSERT_TRUE(pumpUntil([&] { return handler.count('C', 1) == 1; }));

    Bytes huge(16 * 1024 * 1024, 0x33);
    network->sendPacket(1, packetOf(huge));
    EXPECT_EQ(handler.count('D', 1), 0);
    EXPECT_EQ(network->getClientIp(1), "");
    network->wait(0);
    EXPECT_EQ(handler.count('D', 1), 1);

    network->sendPacket(0, packetOf({0x0D, 1}));
    uint8_t first = 0;
    Bytes payload;
    ASSERT_TRUE(reader->readFrame(first, payload));
    EXPECT_EQ(payload, (Bytes{0x0D, 1}));
}

TEST_F(NetworkTest, StartFailsWhenThePortIsTaken) {
    Network second(port, &handler);
    testing::internal::CaptureStdout();
    const bool started = second.start();
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(started);
    EXPECT_NE(output.find("[ERROR] Bind failed. Port might be in use.\n"), std::string::npos) << output;
    second.wait(0);  // not running: returns at once, touches nothing
    EXPECT_EQ(second.listeningPort(), -1);
}

// The same transport over a layer that can stall or fail sends and whose
// 1 ms retry sleeps move a virtual clock instead of waiting.
class NetworkFaultTest : public NetworkTest {
protected:
    void SetUp() override { startNetwork(fake); }

    // Sends of frames that carry packet id 0xEE go through this.
    void onMarkedSends(std::function<std::optional<platform::IoResult>(platform::SocketHandle, const uint8_t*, std::size_t)> hook) {
        fake.sendHook = [hook, marked = std::make_shared<std::map<platform::SocketHandle, bool>>()](
                            platform::SocketHandle s, const uint8_t* data, std::size_t size)
            -> std::optional<platform::IoResult> {
            // Retries continue from the middle of the frame, so remember
            // which socket is in a marked frame until it is done.
            if (size >= 3 && data[0] == 0x82 && (data[2] == 0xEE || data[4] == 0xEE)) (*marked)[s] = true;
            if (!(*marked)[s]) return std::nullopt;
            auto result = hook(s, data, size);
            if (result && result->status == platform::IoStatus::Done && result->bytes == size) (*marked)[s] = false;
            return result;
        };
    }
};

TEST_F(NetworkFaultTest, StalledSendGivesUpAfterFiveSecondsAndIsReportedByTheNextWait) {
    useConfig({{"max-connections", "1"}, {"max-players", "16"}});
    auto client = opened(0);
    onMarkedSends([](platform::SocketHandle, const uint8_t*, std::size_t) {
        return platform::IoResult{platform::IoStatus::WouldBlock, 0};
    });
    network->sendPacket(0, packetOf({0xEE, 1, 2, 3}));
    EXPECT_EQ(fake.sleeps(), 5000) << "1 ms retries for five seconds";
    EXPECT_EQ(handler.count('D', 0), 0) << "never reported from inside the send";
    EXPECT_EQ(network->getClientIp(0), "");

    // The next wait reports it on the server loop; the address count is
    // lowered, so the same address may connect again within its limit of one.
    network->wait(0);
    ASSERT_EQ(handler.count('D', 0), 1);
    EXPECT_EQ(handler.events().back().thread, std::this_thread::get_id());
    EXPECT_TRUE(client->readToEnd().empty()) << "a failed connection gets no close frame";
    auto next = opened(0);
    EXPECT_EQ(handler.count('D', 0), 1);
}

TEST_F(NetworkFaultTest, SlowButLiveClientReceivesALargeFrame) {
    auto client = opened(0);
    // One chunk of 1000 bytes every 4.999 s: far longer than 5 s in all,
    // but never 5 s without progress.
    auto lastProgress = std::make_shared<int64_t>(fake.nowMs());
    onMarkedSends([this, lastProgress](platform::SocketHandle s, const uint8_t* data, std::size_t size) {
        if (fake.nowMs() - *lastProgress < 4999) return std::optional(platform::IoResult{platform::IoStatus::WouldBlock, 0});
        *lastProgress = fake.nowMs();
        return std::optional(platform::defaultSockets().send(s, data, std::min<std::size_t>(size, 1000)));
    });
    Bytes data(40000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    data[0] = 0xEE;
    network->sendPacket(0, packetOf(data));
    EXPECT_GT(fake.sleeps(), 40 * 4990);
    uint8_t first = 0;
    Bytes payload;
    ASSERT_TRUE(client->readFrame(first, payload));
    EXPECT_EQ(payload, data);
    network->wait(0);
    EXPECT_EQ(handler.count('D', 0), 0);
    EXPECT_TRUE(occupied(0));
}

TEST_F(NetworkFaultTest, FailedSendFreesTheSlotAndIsReportedBeforeTheSlotIsReused) {
    useConfig({{"max-connections", "1"}, {"max-players", "16"}});
    auto client = opened(0);
    onMarkedSends([](platform::SocketHandle, const uint8_t*, std::size_t) {
        return platform::IoResult{platform::IoStatus::Failed, 0};
    });
    network->sendPacket(0, packetOf({0xEE}));
    EXPECT_FALSE(network->isConnected(0));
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
}

TEST_F(NetworkFaultTest, StopEndsARetryingSendAndClosesEverySocketOnce) {
    auto open = opened(0);
    auto pending = accepted(1);
    fake.virtualSleep = false;  // the clock stands still: only stop can end the send
    onMarkedSends([](platform::SocketHandle, const uint8_t*, std::size_t) {
        return platform::IoResult{platform::IoStatus::WouldBlock, 0};
    });
    std::thread sender([&] { network->sendPacket(0, packetOf({0xEE, 7})); });
    while (fake.sleeps() < 10) std::this_thread::yield();
    network->stop();
    sender.join();

    EXPECT_TRUE(open->readToEnd().empty()) << "no close frame at stop";
    EXPECT_TRUE(pending->readToEnd().empty());
    EXPECT_EQ(fake.totalCloses(), 3) << "the listening socket and two clients, once each";
    network->wait(0);
    network->disconnectClient(0, "x", 1000);
    network.reset();
    EXPECT_EQ(fake.totalCloses(), 3) << "nothing is closed a second time";
    EXPECT_EQ(handler.countAll('D'), 0);
    EXPECT_EQ(handler.countAll('P'), 0);
}

}  // namespace
