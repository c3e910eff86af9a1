#pragma once

#include "platform/Socket.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The platform's own layer (defaultSockets(): POSIX, or Winsock on Windows)
// with a few seams for faults: per socket, writes that take at most N bytes,
// nothing at all, or fail, and counts of unsent and unacknowledged bytes
// the test sets; a virtual clock that moves only when told; the accepted sockets in
// order; counts of closes, writes and readiness waits.
class FakeSockets final : public platform::Sockets {
public:
    // The nth socket accepted (0 first), or kInvalidSocket; refused
    // connections count too.
    platform::SocketHandle acceptedSocket(std::size_t n) {
        std::lock_guard<std::mutex> lock(mutex);
        return n < accepted.size() ? accepted[n] : platform::kInvalidSocket;
    }
    // From now on every write on socket takes at most maxBytes (0: nothing,
    // and the socket is never reported writable).
    void limitWrites(platform::SocketHandle socket, std::size_t maxBytes) {
        std::lock_guard<std::mutex> lock(mutex);
        rules[socket] = {maxBytes, false};
    }
    // From now on every write on socket fails.
    void failWrites(platform::SocketHandle socket) {
        std::lock_guard<std::mutex> lock(mutex);
        rules[socket] = {0, true};
    }
    // From now on socket reports bytes as held unacknowledged, whatever
    // the OS says.
    void reportUnacknowledged(platform::SocketHandle socket, int64_t bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        unacknowledged[socket] = bytes;
    }
    // From now on socket reports bytes as held unsent, whatever the OS says.
    void reportUnsent(platform::SocketHandle socket, int64_t bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        unsent[socket] = bytes;
    }
    // From now on socket reports bytes as the peer's window, whatever the OS
    // says.
    void reportPeerWindow(platform::SocketHandle socket, int64_t bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        peerWindows[socket] = bytes;
    }
    // Writes on socket behave as the OS makes them again.
    void freeWrites(platform::SocketHandle socket) {
        std::lock_guard<std::mutex> lock(mutex);
        rules.erase(socket);
    }
    // From now on the next `count` readiness waits over more than one
    // socket (those of a pass, not a pause over the wake pair alone) fail,
    // and errorText gives `text` for them.
    void failWaits(int count, const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        waitsToFail = count;
        waitError = text;
    }
    // The time-outs of the readiness waits begun, in order, with how many
    // sockets each waited for.
    std::vector<std::pair<std::size_t, int>> waitLog() {
        std::lock_guard<std::mutex> lock(mutex);
        return waitsBegun;
    }
    // The set-up calls of an accepted socket that failOption can make fail.
    enum class Option { NonBlocking, UnsentLimit, UnacknowledgedLimit };
    // From now on that call fails for every socket, and errorText gives text
    // for it; an empty text lets it work again.
    void failOption(Option option, const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        optionErrors[option] = text;
    }
    void advanceClock(int64_t ms) { clockUs += ms * 1000; }
    void advanceClockUs(int64_t us) { clockUs += us; }

    int totalCloses() const { return closeCount; }
    // Readiness waits begun.
    int waits() const { return waitCount; }
    // Sends and gathered sends attempted on socket.
    int writesTo(platform::SocketHandle socket) {
        std::lock_guard<std::mutex> lock(mutex);
        return writeCounts[socket];
    }
    platform::SocketHandle wakeWriter() {
        std::lock_guard<std::mutex> lock(mutex);
        return wakeWriterSocket;
    }

    void startup() override { real.startup(); }
    void cleanup() override { real.cleanup(); }
    platform::SocketHandle createTcpSocket() override { return real.createTcpSocket(); }
    bool prepareListener(platform::SocketHandle s) override { return real.prepareListener(s); }
    bool bindAnyAddress(platform::SocketHandle s, int port) override { return real.bindAnyAddress(s, port); }
    bool listen(platform::SocketHandle s, int backlog) override { return real.listen(s, backlog); }
    bool setNonBlocking(platform::SocketHandle s) override {
        return !failsOption(Option::NonBlocking) && real.setNonBlocking(s);
    }
    bool setNoDelay(platform::SocketHandle s) override { return real.setNoDelay(s); }
    int localPort(platform::SocketHandle s) override { return real.localPort(s); }
    bool setUnsentLimit(platform::SocketHandle s, int bytes) override {
        return !failsOption(Option::UnsentLimit) && real.setUnsentLimit(s, bytes);
    }
    bool setUnacknowledgedLimit(platform::SocketHandle s, int ms) override {
        return !failsOption(Option::UnacknowledgedLimit) && real.setUnacknowledgedLimit(s, ms);
    }
    int64_t unsentBytes(platform::SocketHandle s) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = unsent.find(s);
            if (it != unsent.end()) return it->second;
        }
        return real.unsentBytes(s);
    }
    int64_t unacknowledgedBytes(platform::SocketHandle s) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = unacknowledged.find(s);
            if (it != unacknowledged.end()) return it->second;
        }
        return real.unacknowledgedBytes(s);
    }
    int64_t peerWindow(platform::SocketHandle s) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = peerWindows.find(s);
            if (it != peerWindows.end()) return it->second;
        }
        return real.peerWindow(s);
    }
    platform::SocketHandle accept(platform::SocketHandle listener, std::string& peer) override {
        platform::SocketHandle s = real.accept(listener, peer);
        if (s != platform::kInvalidSocket) {
            std::lock_guard<std::mutex> lock(mutex);
            accepted.push_back(s);
        }
        return s;
    }
    platform::IoResult receive(platform::SocketHandle s, uint8_t* buffer, std::size_t capacity) override {
        return real.receive(s, buffer, capacity);
    }
    platform::IoResult send(platform::SocketHandle s, const uint8_t* data, std::size_t size) override {
        platform::SendBuffer buffer{data, size};
        return sendGather(s, &buffer, 1);
    }
    platform::IoResult sendGather(platform::SocketHandle s, const platform::SendBuffer* buffers,
                                  std::size_t count) override {
        Rule rule;
        bool ruled;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++writeCounts[s];
            auto it = rules.find(s);
            ruled = it != rules.end();
            if (ruled) rule = it->second;
        }
        if (!ruled) return real.sendGather(s, buffers, count);
        if (rule.fail) return {platform::IoStatus::Failed, 0};
        if (rule.maxBytes == 0) return {platform::IoStatus::WouldBlock, 0};
        // The buffers cut to the first maxBytes.
        std::vector<platform::SendBuffer> cut;
        std::size_t left = rule.maxBytes;
        for (std::size_t i = 0; i < count && left > 0; ++i) {
            cut.push_back({buffers[i].data, std::min(left, buffers[i].size)});
            left -= cut.back().size;
        }
        return real.sendGather(s, cut.data(), cut.size());
    }
    void close(platform::SocketHandle s) override {
        ++closeCount;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The number may come back for a new socket.
            rules.erase(s);
            unacknowledged.erase(s);
            unsent.erase(s);
            peerWindows.erase(s);
        }
        real.close(s);
    }
    int waitReady(std::vector<platform::PollItem>& items, int timeoutMs) override {
        ++waitCount;
        {
            std::lock_guard<std::mutex> lock(mutex);
            waitsBegun.emplace_back(items.size(), timeoutMs);
            if (items.size() > 1 && waitsToFail > 0) {
                --waitsToFail;
                injectedError = waitError;
                return -1;
            }
        }
        // A socket that takes nothing is never writable, or the transport
        // would be told to write to it on every pass.
        std::vector<platform::PollItem> asked = items;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto& item : asked) {
                auto it = rules.find(item.socket);
                if (it != rules.end() && !it->second.fail && it->second.maxBytes == 0) item.wantWrite = false;
            }
        }
        const int ready = real.waitReady(asked, timeoutMs);
        for (std::size_t i = 0; i < items.size(); ++i) {
            items[i].readable = asked[i].readable;
            items[i].writable = asked[i].writable;
        }
        return ready;
    }
    bool createWakePair(platform::SocketHandle& reader, platform::SocketHandle& writer) override {
        if (!real.createWakePair(reader, writer)) return false;
        std::lock_guard<std::mutex> lock(mutex);
        wakeWriterSocket = writer;
        return true;
    }
    // The text of the latest failure the fake made, once; else the OS's.
    std::string errorText() override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!injectedError.empty()) return std::exchange(injectedError, std::string());
        }
        return real.errorText();
    }
    int64_t nowUs() override { return clockUs; }

private:
    bool failsOption(Option option) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = optionErrors.find(option);
        if (it == optionErrors.end() || it->second.empty()) return false;
        injectedError = it->second;
        return true;
    }

    struct Rule {
        std::size_t maxBytes = 0;
        bool fail = false;
    };

    platform::Sockets& real = platform::defaultSockets();
    std::atomic<int> closeCount{0};
    std::atomic<int> waitCount{0};
    std::atomic<int64_t> clockUs{0};
    std::mutex mutex;
    std::map<platform::SocketHandle, Rule> rules;            // guarded by mutex
    std::map<platform::SocketHandle, int64_t> unacknowledged;  // guarded by mutex
    std::map<platform::SocketHandle, int64_t> unsent;          // guarded by mutex
    std::map<platform::SocketHandle, int64_t> peerWindows;     // guarded by mutex
    std::vector<platform::SocketHandle> accepted;            // guarded by mutex
    std::map<platform::SocketHandle, int> writeCounts;       // guarded by mutex
    platform::SocketHandle wakeWriterSocket = platform::kInvalidSocket;  // guarded by mutex
    int waitsToFail = 0;                                     // guarded by mutex
    std::string waitError;                                   // guarded by mutex
    std::map<Option, std::string> optionErrors;              // guarded by mutex
    std::string injectedError;                               // guarded by mutex
    std::vector<std::pair<std::size_t, int>> waitsBegun;    // guarded by mutex
};
