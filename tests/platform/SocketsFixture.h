#pragma once

#include "platform/Socket.h"
#include "tests/support/LoopbackClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The layer the build chose, against a loopback client of the OS's own.
class SocketsTest : public ::testing::Test {
protected:
    void SetUp() override {
        os.startup();
        listener = listenOn(0);
        ASSERT_NE(listener, platform::kInvalidSocket);
        port = os.localPort(listener);
        ASSERT_GT(port, 0);
    }
    void TearDown() override {
        for (platform::SocketHandle s : {accepted, listener})
            if (s != platform::kInvalidSocket) os.close(s);
        os.cleanup();
    }

    // A prepared, non-blocking listener on port, or kInvalidSocket.
    platform::SocketHandle listenOn(int onPort) {
        platform::SocketHandle s = os.createTcpSocket();
        if (s == platform::kInvalidSocket) return s;
        if (os.prepareListener(s) && os.bindAnyAddress(s, onPort) && os.listen(s, 10) && os.setNonBlocking(s))
            return s;
        os.close(s);
        return platform::kInvalidSocket;
    }

    static platform::PollItem reading(platform::SocketHandle s) { return {s, true, false}; }
    static platform::PollItem writing(platform::SocketHandle s) { return {s, false, true}; }

    // Accepts the one connection the test made; connect has completed, so
    // it is pending, but the wait makes sure of it.
    void acceptOne(std::string& peer) {
        std::vector<platform::PollItem> items{reading(listener)};
        ASSERT_EQ(os.waitReady(items, 5000), 1);
        accepted = os.accept(listener, peer);
        ASSERT_NE(accepted, platform::kInvalidSocket);
        ASSERT_TRUE(os.setNonBlocking(accepted));
    }

    platform::Sockets& os = platform::defaultSockets();
    platform::SocketHandle listener = platform::kInvalidSocket;
    platform::SocketHandle accepted = platform::kInvalidSocket;
    int port = 0;
};
