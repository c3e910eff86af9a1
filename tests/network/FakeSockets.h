#pragma once

#include "platform/Socket.h"

#include <atomic>
#include <functional>
#include <optional>

// The real POSIX layer with a few seams for faults: a hook that may take over
// any send, a virtual clock that sleeps move forward without waiting, and a
// count of closes.
class FakeSockets final : public platform::Sockets {
public:
    using SendHook =
        std::function<std::optional<platform::IoResult>(platform::SocketHandle, const uint8_t*, std::size_t)>;

    // Set before the transport uses the layer; called for every send.
    SendHook sendHook;
    // The clock is virtual and moves only by sleeps. True: sleepMs advances
    // it at once without waiting. False: sleepMs really sleeps and the clock
    // stands still, so a time-out can never be reached.
    std::atomic<bool> virtualSleep{true};

    int totalCloses() const { return closeCount; }
    int sleeps() const { return sleepCount; }

    void startup() override { real.startup(); }
    void cleanup() override { real.cleanup(); }
    platform::SocketHandle createTcpSocket() override { return real.createTcpSocket(); }
    bool prepareListener(platform::SocketHandle s) override { return real.prepareListener(s); }
    bool bindAnyAddress(platform::SocketHandle s, int port) override { return real.bindAnyAddress(s, port); }
    bool listen(platform::SocketHandle s, int backlog) override { return real.listen(s, backlog); }
    bool setNonBlocking(platform::SocketHandle s) override { return real.setNonBlocking(s); }
    int localPort(platform::SocketHandle s) override { return real.localPort(s); }
    platform::SocketHandle accept(platform::SocketHandle listener, std::string& peer) override {
        return real.accept(listener, peer);
    }
    platform::IoResult receive(platform::SocketHandle s, uint8_t* buffer, std::size_t capacity) override {
        return real.receive(s, buffer, capacity);
    }
    platform::IoResult send(platform::SocketHandle s, const uint8_t* data, std::size_t size) override {
        if (sendHook) {
            if (auto result = sendHook(s, data, size)) return *result;
        }
        return real.send(s, data, size);
    }
    void close(platform::SocketHandle s) override {
        ++closeCount;
        real.close(s);
    }
    int waitReadable(std::vector<platform::PollItem>& items, int timeoutMs) override {
        return real.waitReadable(items, timeoutMs);
    }
    void sleepMs(int ms) override {
        ++sleepCount;
        if (virtualSleep) {
            offsetMs += ms;
        } else {
            real.sleepMs(ms);
        }
    }
    int64_t nowMs() override { return offsetMs; }

private:
    platform::Sockets& real = platform::defaultSockets();
    std::atomic<int> closeCount{0};
    std::atomic<int64_t> offsetMs{0};
    std::atomic<int> sleepCount{0};
};
