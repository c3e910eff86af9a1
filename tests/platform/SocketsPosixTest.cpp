// Socket behaviour that only the POSIX layer promises, so these are not
// built for Windows: Windows has no signals that interrupt a wait, and its
// exclusive listeners may have to wait for TIME_WAIT to pass. The option
// and descriptor checks read the sockets with POSIX calls.
#include "tests/platform/SocketsFixture.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <thread>

namespace {

TEST_F(SocketsTest, ARestartedListenerGetsItsPortBackBesideTimeWait) {
    {
        LoopbackClient client(port);
        ASSERT_TRUE(client.connected()) << client.error();
        std::string peer;
        acceptOne(peer);
        // The server end closes first, so its side of the connection stays
        // in TIME_WAIT on the port, as after a stopped server.
        os.close(accepted);
        accepted = platform::kInvalidSocket;
        char byte;
        EXPECT_EQ(client.receive(&byte, 1), 0);
    }
    os.close(listener);
    listener = listenOn(port);
    EXPECT_NE(listener, platform::kInvalidSocket);
}

TEST_F(SocketsTest, ReadinessWaitRidesOutSignals) {
    // A handler without SA_RESTART, so every signal interrupts the wait.
    struct sigaction action {};
    action.sa_handler = [](int) {};
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    std::vector<platform::PollItem> items{reading(listener)};
    std::atomic<bool> waiting{true};
    int result = -2;
    std::thread waiter([&] {
        result = os.waitReady(items, 200);
        waiting = false;
    });
    const pthread_t target = waiter.native_handle();
    while (waiting) {
        pthread_kill(target, SIGUSR1);
        std::this_thread::yield();
    }
    waiter.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(result, 0) << "an interrupted wait must go on, not fail";
    EXPECT_FALSE(items[0].readable);
}

TEST_F(SocketsTest, NoDelayIsSetOnTheSocket) {
    LoopbackClient client(port);
    std::string peer;
    acceptOne(peer);
    auto noDelay = [&] {
        int value = -1;
        socklen_t length = sizeof value;
        EXPECT_EQ(::getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
        return value;
    };
    EXPECT_EQ(noDelay(), 0);
    EXPECT_TRUE(os.setNoDelay(accepted));
    EXPECT_NE(noDelay(), 0);
}

TEST_F(SocketsTest, WakePairNeverBlocksAndIsNotInherited) {
    platform::SocketHandle reader = platform::kInvalidSocket;
    platform::SocketHandle writer = platform::kInvalidSocket;
    ASSERT_TRUE(os.createWakePair(reader, writer));
    for (platform::SocketHandle end : {reader, writer}) {
        EXPECT_NE(::fcntl(end, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(::fcntl(end, F_GETFD) & FD_CLOEXEC, 0) << "not inherited by a child process";
    }
    os.close(reader);
    os.close(writer);
}

}  // namespace
