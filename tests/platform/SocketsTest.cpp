/*
 * Checks the platform socket layer through the SocketsTest fixture, whose os, listener on port,
 * accepted handle and helpers (acceptOne, listenOn, reading, writing) every test uses. A test
 * typically connects a LoopbackClient to the listener, accepts it, then drives os and compares the
 * IoStatus, byte counts and readiness flags it reports with what the client did. The cases cover
 * accept with and without a pending connection, exclusive listening, receive and send states,
 * write readiness as buffers fill and drain, gathered sends, the wake pair and the clock.
 */
#include "tests/platform/SocketsFixture.h"

#include <chrono>
#include <thread>

namespace {

using platform::IoStatus;
using platform::PollItem;

TEST_F(SocketsTest, AcceptGivesTheDottedPeerAddressAndNothingWhenNoneIsPending) {
    std::string peer = "unchanged";
    // No connection is pending yet, so accept returns kInvalidSocket, and the "unchanged" sentinel
    // shows it did not write to peer on that path.
    EXPECT_EQ(os.accept(listener, peer), platform::kInvalidSocket);
    EXPECT_EQ(peer, "unchanged");
    LoopbackClient client(port, "127.0.0.2");
    ASSERT_TRUE(client.connected()) << client.error();
    acceptOne(peer);
    EXPECT_EQ(peer, "127.0.0.2");
}

TEST_F(SocketsTest, AListenerHoldsItsPortAlone) {
    platform::SocketHandle second = listenOn(port);
    EXPECT_EQ(second, platform::kInvalidSocket) << "two listeners on one port";
    // The second handle is closed only when the check has already failed, so that a wrongly opened
    // listener does not outlive the test.
    if (second != platform::kInvalidSocket) os.close(second);
}

TEST_F(SocketsTest, ReceiveTellsDataNothingYetAndTheEnd) {
    LoopbackClient client(port);
    std::string peer;
    acceptOne(peer);
    uint8_t buffer[16];
    // Nothing has been sent yet: receive must report WouldBlock instead of blocking, and a wait
    // with a timeout of 0 finds 0 items ready.
    EXPECT_EQ(os.receive(accepted, buffer, sizeof buffer).status, IoStatus::WouldBlock);
    std::vector<PollItem> items{reading(accepted)};
    EXPECT_EQ(os.waitReady(items, 0), 0);
    EXPECT_FALSE(items[0].readable);

    ASSERT_TRUE(client.send("abc")) << client.error();
    // waitReady returns how many items became ready; with a single item, 1 means the data arrived
    // within 5000 ms.
    ASSERT_EQ(os.waitReady(items, 5000), 1);
    EXPECT_TRUE(items[0].readable);
    EXPECT_FALSE(items[0].writable) << "write readiness was not asked for";
    platform::IoResult got = os.receive(accepted, buffer, sizeof buffer);
    ASSERT_EQ(got.status, IoStatus::Done);
    EXPECT_EQ(std::string(buffer, buffer + got.bytes), "abc");

    // After the client closes, the socket turns readable again, but receive reports Closed rather
    // than Done with 0 bytes.
    client.close();
    ASSERT_EQ(os.waitReady(items, 5000), 1);
    EXPECT_TRUE(items[0].readable);
    EXPECT_EQ(os.receive(accepted, buffer, sizeof buffer).status, IoStatus::Closed);
}

TEST_F(SocketsTest, SendToAGonePeerFails) {
    LoopbackClient client(port);
    std::string peer;
    acceptOne(peer);
    client.reset();
    // The first send may still be taken before the reset is seen; a later
    // one must fail, and the process must survive it (no SIGPIPE on POSIX).
    const uint8_t byte = 1;
    IoStatus status = IoStatus::Done;
    // This makes at most 100 one-byte sends and stops at the first status other than Done, which
    // must be Failed and not WouldBlock.
    for (int i = 0; i < 100 && status == IoStatus::Done; ++i) status = os.send(accepted, &byte, 1).status;
    EXPECT_EQ(status, IoStatus::Failed);
}

TEST_F(SocketsTest, WriteReadinessFollowsTheRoomToSend) {
    LoopbackClient client(port, "127.0.0.1", 4096);
    std::string peer;
    acceptOne(peer);
    ASSERT_TRUE(os.setNoDelay(accepted));
    std::vector<PollItem> items{writing(accepted)};
    ASSERT_EQ(os.waitReady(items, 5000), 1);
    EXPECT_TRUE(items[0].writable);
    EXPECT_FALSE(items[0].readable);

    // A peer that reads nothing: the buffers fill until a send would block.
    const std::vector<uint8_t> chunk(16384, 0x5A);
    std::size_t queued = 0;
    platform::IoResult sent{IoStatus::Done, 0};
    // Each 16384-byte send adds what was taken to queued, so queued ends as the exact byte count
    // the client must read back. The loop stops at the first refusal, and the 10000-round cap
    // bounds it.
    for (int i = 0; i < 10000 && sent.status == IoStatus::Done; ++i) {
        sent = os.send(accepted, chunk.data(), chunk.size());
        queued += sent.bytes;
    }
    ASSERT_EQ(sent.status, IoStatus::WouldBlock);
    // Readiness for writing may come back once a little room frees up, so
    // only a full buffer is tested: a wait right after a refused send.
    EXPECT_EQ(os.waitReady(items, 0), 0);
    EXPECT_FALSE(items[0].writable);

    // The peer drains everything; every byte arrives and room comes back.
    std::string all = client.read(queued);
    // Every chunk byte is 0x5A, so getting exactly queued bytes, none of them different, shows
    // that each accepted byte was delivered.
    EXPECT_EQ(all.size(), queued);
    EXPECT_EQ(all.find_first_not_of('\x5A'), std::string::npos);
    ASSERT_EQ(os.waitReady(items, 5000), 1);
    EXPECT_TRUE(items[0].writable);
}

TEST_F(SocketsTest, AHangUpReachesASocketWaitedOnForWritingAsWritable) {
    LoopbackClient client(port);
    std::string peer;
    acceptOne(peer);
    // A reset peer: a socket waited on only for writing hears of it as
    // writable, and the send then fails.
    client.reset();
    std::vector<PollItem> items{writing(accepted)};
    const std::vector<uint8_t> chunk(65536, 0x5A);
    const platform::SendBuffer buffer{chunk.data(), chunk.size()};
    platform::IoStatus status = IoStatus::Done;
    // Each round waits for write readiness and then tries a 65536-byte gathered send, stopping at
    // Failed or after 100 rounds. The asserted 1 shows that the reset never leaves the socket
    // unready while it is watched only for writing.
    for (int i = 0; i < 100 && status != IoStatus::Failed; ++i) {
        ASSERT_EQ(os.waitReady(items, 5000), 1);
        EXPECT_TRUE(items[0].writable);
        EXPECT_FALSE(items[0].readable);
        status = os.sendGather(accepted, &buffer, 1).status;
    }
    EXPECT_EQ(status, IoStatus::Failed);
}

TEST_F(SocketsTest, GatheredSendKeepsTheOrderOfTheBuffers) {
    LoopbackClient client(port);
    std::string peer;
    acceptOne(peer);
    const std::string header = "\x82\x7E";
    const std::string length = "\x01\x00";
    const std::string payload(256, 'p');
    const std::string empty;
    // The empty buffer in the middle must contribute nothing and must not break the sequence: the
    // client has to read header, length and payload back to back, 2 + 2 + 256 = 260 bytes.
    const platform::SendBuffer buffers[] = {
        {reinterpret_cast<const uint8_t*>(header.data()), header.size()},
        {reinterpret_cast<const uint8_t*>(empty.data()), 0},
        {reinterpret_cast<const uint8_t*>(length.data()), length.size()},
        {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()},
    };
    platform::IoResult sent = os.sendGather(accepted, buffers, 4);
    ASSERT_EQ(sent.status, IoStatus::Done);
    ASSERT_EQ(sent.bytes, header.size() + length.size() + payload.size()) << "a fresh socket takes it all";
    EXPECT_EQ(client.read(sent.bytes), header + length + payload);
}

TEST_F(SocketsTest, AByteOnTheWakePairEndsAWaitOnAnotherThread) {
    platform::SocketHandle reader = platform::kInvalidSocket;
    platform::SocketHandle writer = platform::kInvalidSocket;
    ASSERT_TRUE(os.createWakePair(reader, writer));
    uint8_t byte = 0;
    EXPECT_EQ(os.receive(reader, &byte, 1).status, IoStatus::WouldBlock) << "the reader never blocks";

    // The listener is watched beside the wake reader so that the result can show the wake byte
    // alone ended the wait: 1 ready, with only items[1] readable.
    std::vector<PollItem> items{reading(listener), reading(reader)};
    int ready = -2;
    // With a 60 s timeout, a result of 1 can only come from the byte sent below, not from the
    // timeout expiring.
    std::thread waiter([&] { ready = os.waitReady(items, 60000); });
    const uint8_t wake = 7;
    EXPECT_EQ(os.send(writer, &wake, 1).status, IoStatus::Done);
    waiter.join();
    EXPECT_EQ(ready, 1);
    EXPECT_FALSE(items[0].readable);
    EXPECT_TRUE(items[1].readable);
    platform::IoResult got = os.receive(reader, &byte, 1);
    EXPECT_EQ(got.status, IoStatus::Done);
    EXPECT_EQ(byte, wake);
    // Once the single byte has been read, the reader is empty again, so one byte sent wakes one
    // wait.
    EXPECT_EQ(os.receive(reader, &byte, 1).status, IoStatus::WouldBlock);
    os.close(reader);
    os.close(writer);
}

TEST_F(SocketsTest, ClockMovesForwardAndAnEmptyWaitIsAPlainWait) {
    const int64_t before = os.nowMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // nowMs counts milliseconds, so a 20 ms sleep must move it forward by at least 20.
    EXPECT_GE(os.nowMs() - before, 20);
    std::vector<PollItem> none;
    // An empty item list is not an error: waitReady returns 0 ready after its timeout.
    EXPECT_EQ(os.waitReady(none, 1), 0) << "an empty set is a plain wait";
}

}  // namespace
