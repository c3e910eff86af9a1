/*
 * Runs the platform socket layer over real loopback connections. The fixture opens a non-blocking
 * listener on a port the system picks. Each test connects a TestClient, takes the server end with
 * acceptOne, and checks how accept, receive, send, gathered send and the readiness wait report
 * data, would-block, end of stream and failure. TearDown closes the accepted socket only when one
 * was taken, and always closes the listener. Further tests cover a wait interrupted by signals,
 * the wake pair's flags, TCP_NODELAY and the clock.
 */
#include "platform/Socket.h"
#include "tests/network/TestClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <thread>

namespace {

class PosixSocketsTest : public ::testing::Test {
protected:
    void SetUp() override {
        listener = os.createTcpSocket();
        ASSERT_NE(listener, platform::kInvalidSocket);
        ASSERT_TRUE(os.setReuseAddress(listener));
        // Binding port 0 lets the system choose a free port; localPort reads it back, so it must
        // come out above 0.
        ASSERT_TRUE(os.bindAnyAddress(listener, 0));
        ASSERT_TRUE(os.listen(listener, 10));
        // Non-blocking so that accept with nothing pending returns kInvalidSocket at once; the
        // first test relies on that instead of hanging.
        ASSERT_TRUE(os.setNonBlocking(listener));
        port = os.localPort(listener);
        ASSERT_GT(port, 0);
    }
    void TearDown() override {
        if (accepted != platform::kInvalidSocket) os.close(accepted);
        os.close(listener);
    }

    // Accepts the one connection the test made; connect has completed, so
    // it is pending, but the wait makes sure of it.
    void acceptOne(std::string& peer) {
        std::vector<platform::PollItem> items{{listener}};
        // A 5000 ms bound on the wait; a result of 1 means the one listener item is ready.
        ASSERT_EQ(os.waitReady(items, 5000), 1);
        accepted = os.accept(listener, peer);
        ASSERT_NE(accepted, platform::kInvalidSocket);
        // Non-blocking so that receive on an idle connection reports WouldBlock instead of
        // stalling the test.
        ASSERT_TRUE(os.setNonBlocking(accepted));
    }

    platform::Sockets& os = platform::defaultSockets();
    platform::SocketHandle listener = platform::kInvalidSocket;
    platform::SocketHandle accepted = platform::kInvalidSocket;
    int port = 0;
};

TEST_F(PosixSocketsTest, AcceptGivesTheDottedPeerAddressAndNothingWhenNoneIsPending) {
    std::string peer = "unchanged";
    // With nothing pending, accept must fail without writing the peer string.
    EXPECT_EQ(os.accept(listener, peer), platform::kInvalidSocket);
    EXPECT_EQ(peer, "unchanged");
    TestClient client(port, "127.0.0.2");
    acceptOne(peer);
    EXPECT_EQ(peer, "127.0.0.2");
}

TEST_F(PosixSocketsTest, ReceiveTellsDataNothingYetAndTheEnd) {
    TestClient client(port);
    std::string peer;
    acceptOne(peer);
    uint8_t buffer[16];
    // Nothing has been sent yet, so this must be WouldBlock and not Closed.
    EXPECT_EQ(os.receive(accepted, buffer, sizeof buffer).status, platform::IoStatus::WouldBlock);
    client.send(std::string("abc"));
    std::vector<platform::PollItem> items{{accepted}};
    ASSERT_EQ(os.waitReady(items, 5000), 1);
    EXPECT_TRUE(items[0].readable);
    platform::IoResult got = os.receive(accepted, buffer, sizeof buffer);
    EXPECT_EQ(got.status, platform::IoStatus::Done);
    EXPECT_EQ(std::string(buffer, buffer + got.bytes), "abc");
    // After an orderly close the wait reports the socket ready, and receive must call that the
    // end, not an error.
    client.close();
    ASSERT_EQ(os.waitReady(items, 5000), 1);
    EXPECT_EQ(os.receive(accepted, buffer, sizeof buffer).status, platform::IoStatus::Closed);
}

TEST_F(PosixSocketsTest, SendToAGonePeerFailsInsteadOfRaisingSigpipe) {
    TestClient client(port);
    std::string peer;
    acceptOne(peer);
    // A reset, not a close, so that writes to this peer fail instead of just being discarded.
    client.reset();
    // The first send may still be taken before the reset is seen; a later
    // one must fail, and the process must survive it.
    const uint8_t byte = 1;
    platform::IoStatus status = platform::IoStatus::Done;
    // Up to 100 one-byte sends, stopping at the first that is not Done. Had a send raised SIGPIPE,
    // the process would have died before the check.
    for (int i = 0; i < 100 && status == platform::IoStatus::Done; ++i) status = os.send(accepted, &byte, 1).status;
    EXPECT_EQ(status, platform::IoStatus::Failed);
}

TEST_F(PosixSocketsTest, ReadinessWaitRidesOutSignals) {
    // A handler without SA_RESTART, so every signal interrupts the wait.
    struct sigaction action {};
    // A capture-less lambda converts to the plain function pointer sa_handler needs. sa_flags
    // stays zero from the value initialisation.
    action.sa_handler = [](int) {};
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    std::vector<platform::PollItem> items{{listener}};
    std::atomic<bool> waiting{true};
    // Starts at -2 so that a value never written differs from both a timeout (0) and an error
    // (-1).
    int result = -2;
    std::thread waiter([&] {
        // The listener has nothing pending, so a wait that survives every signal times out after
        // 200 ms with 0.
        result = os.waitReady(items, 200);
        waiting = false;
    });
    const pthread_t target = waiter.native_handle();
    // Signals go on for as long as the waiter is inside waitReady, so the wait is interrupted many
    // times.
    while (waiting) {
        pthread_kill(target, SIGUSR1);
        std::this_thread::yield();
    }
    waiter.join();
    // Puts back the previous handler so that later tests see the process as it was.
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(result, 0) << "an interrupted wait must go on, not fail";
    EXPECT_FALSE(items[0].readable);
}

TEST_F(PosixSocketsTest, GatheredSendPutsTheBuffersOnTheWireInOrder) {
    TestClient client(port);
    std::string peer;
    acceptOne(peer);
    // The empty part checks that a zero-length buffer neither ends the send nor upsets the order.
    const std::string parts[] = {"ab", "", "cdef", "g"};
    platform::SendBuffer buffers[std::size(parts)];
    for (std::size_t i = 0; i < std::size(parts); ++i) {
        buffers[i] = {reinterpret_cast<const uint8_t*>(parts[i].data()), parts[i].size()};
    }
    const platform::IoResult sent = os.sendGather(accepted, buffers, std::size(buffers));
    EXPECT_EQ(sent.status, platform::IoStatus::Done);
    // 7 is the total of the parts: 2 + 0 + 4 + 1.
    EXPECT_EQ(sent.bytes, 7u);
    EXPECT_EQ(client.read(7), bytesOf("abcdefg"));
}

TEST_F(PosixSocketsTest, WritabilityIsReportedAndAHangUpReachesAWriterAsWritable) {
    TestClient client(port);
    std::string peer;
    acceptOne(peer);
    platform::PollItem writer{accepted};
    // Asked about writing only, so readable must stay false even if data were waiting.
    writer.wantRead = false;
    writer.wantWrite = true;
    std::vector<platform::PollItem> items{writer};
    // A zero timeout polls once without waiting.
    ASSERT_EQ(os.waitReady(items, 0), 1);
    EXPECT_TRUE(items[0].writable);
    EXPECT_FALSE(items[0].readable);

    // Filled up while the peer reads nothing: no longer writable.
    const Bytes chunk(64 * 1024, 0x5A);
    const platform::SendBuffer buffer{chunk.data(), chunk.size()};
    platform::IoStatus status = platform::IoStatus::Done;
    // Sends 64 KiB at a time until the kernel buffers are full while the client reads nothing. The
    // 100000 bound keeps a socket that never fills from looping forever.
    for (int i = 0; i < 100000 && status == platform::IoStatus::Done; ++i) {
        status = os.sendGather(accepted, &buffer, 1).status;
    }
    ASSERT_EQ(status, platform::IoStatus::WouldBlock);
    EXPECT_EQ(os.waitReady(items, 0), 0);
    EXPECT_FALSE(items[0].writable);

    // A reset peer: a socket waited on only for writing hears of it as
    // writable, and the send then fails.
    client.reset();
    // The item is still asked about writing only, yet the reset must wake it.
    ASSERT_EQ(os.waitReady(items, 5000), 1);
    EXPECT_TRUE(items[0].writable);
    EXPECT_FALSE(items[0].readable);
    EXPECT_EQ(os.sendGather(accepted, &buffer, 1).status, platform::IoStatus::Failed);
}

TEST_F(PosixSocketsTest, WakePairWakesAWaitAndNeitherEndBlocks) {
    platform::SocketHandle reader = platform::kInvalidSocket;
    platform::SocketHandle writer = platform::kInvalidSocket;
    ASSERT_TRUE(os.createWakePair(reader, writer));
    for (platform::SocketHandle end : {reader, writer}) {
        // Reads the descriptor flags with fcntl directly, so the check does not go through the
        // layer under test.
        EXPECT_NE(::fcntl(end, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(::fcntl(end, F_GETFD) & FD_CLOEXEC, 0) << "not inherited by a child process";
    }
    uint8_t byte = 0;
    // A fresh pair holds no byte: the reader must neither block nor show as readable.
    EXPECT_EQ(os.receive(reader, &byte, 1).status, platform::IoStatus::WouldBlock);
    std::vector<platform::PollItem> items{{reader}};
    EXPECT_EQ(os.waitReady(items, 0), 0);

    const uint8_t one = 1;
    EXPECT_EQ(os.send(writer, &one, 1).status, platform::IoStatus::Done);
    ASSERT_EQ(os.waitReady(items, 5000), 1);
    EXPECT_TRUE(items[0].readable);
    const platform::IoResult got = os.receive(reader, &byte, 1);
    EXPECT_EQ(got.status, platform::IoStatus::Done);
    EXPECT_EQ(byte, 1);
    os.close(reader);
    os.close(writer);
}

TEST_F(PosixSocketsTest, NoDelayIsSetOnTheSocket) {
    TestClient client(port);
    std::string peer;
    acceptOne(peer);
    // Starts at -1 so that a getsockopt that wrote nothing is not taken for "off".
    auto noDelay = [&] {
        int value = -1;
        socklen_t length = sizeof value;
        EXPECT_EQ(::getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
        return value;
    };
    // A freshly accepted socket starts with TCP_NODELAY off (0).
    EXPECT_EQ(noDelay(), 0);
    EXPECT_TRUE(os.setNoDelay(accepted));
    EXPECT_NE(noDelay(), 0);
}

TEST_F(PosixSocketsTest, SleepAndClockMoveForward) {
    const int64_t before = os.nowMs();
    os.sleepMs(20);
    // The clock difference must cover at least the full 20 ms slept.
    EXPECT_GE(os.nowMs() - before, 20);
}

}  // namespace
