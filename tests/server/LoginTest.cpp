// The login's second half: what the server does with the listing web
// service's answer once the connection that asked has ended.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ServerHarness.h"
#include "common/Protocol.h"
#include "platform/Socket.h"

using namespace servertest;

namespace {

// The listing web service as a loopback server that never answers: it takes
// every connection and holds it until the test ends it, which the server's
// request sees as a failed transfer, so the login is refused. The answer
// thus comes exactly when the test wants it.
class HeldListingService {
public:
    HeldListingService() {
        os.startup();
        listener = os.createTcpSocket();
        if (os.prepareListener(listener) && os.bindAnyAddress(listener, 0) && os.listen(listener, 16) &&
            os.setNonBlocking(listener)) {
            port = os.localPort(listener);
        }
        acceptor = std::thread([this] { acceptAll(); });
    }
    ~HeldListingService() {
        stopping = true;
        acceptor.join();
        os.close(listener);
        for (platform::SocketHandle socket : held) {
            if (socket != platform::kInvalidSocket) os.close(socket);
        }
        os.cleanup();
    }
    HeldListingService(const HeldListingService&) = delete;
    HeldListingService& operator=(const HeldListingService&) = delete;

    // Waits until count requests have come in since the start.
    bool waitForRequests(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(10), [&] { return held.size() >= count; });
    }
    // Ends request n (0 first) without an answer.
    void fail(size_t n) {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_LT(n, held.size());
        os.close(held[n]);
        held[n] = platform::kInvalidSocket;
    }

    int port = 0;

private:
    void acceptAll() {
        while (!stopping) {
            // Short waits, so the destructor's flag is seen soon.
            std::vector<platform::PollItem> items{{listener}};
            if (os.waitReady(items, 50) <= 0) continue;
            std::string peer;
            const platform::SocketHandle socket = os.accept(listener, peer);
            if (socket == platform::kInvalidSocket) continue;
            {
                std::lock_guard<std::mutex> lock(mutex);
                held.push_back(socket);
            }
            arrived.notify_all();
        }
    }

    platform::Sockets& os = platform::defaultSockets();
    platform::SocketHandle listener = platform::kInvalidSocket;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<platform::SocketHandle> held;  // guarded by mutex; kInvalidSocket once ended
};

class LoginTest : public RunningServerTest {
protected:
    // Logins from here on are verified by the held service.
    void verifyNames(bool on) {
        config->set("listing-host", "127.0.0.1:" + std::to_string(listingService.port));
        config->set("verify-names", on ? "true" : "false");
    }
    // The slot of the latest connection the transport accepted.
    int latestSlot() {
        const std::string log = serverLog.text();
        const std::string mark = "New connection ID ";
        const size_t at = log.rfind(mark);
        return at == std::string::npos ? -1 : std::atoi(log.c_str() + at + mark.size());
    }

    HeldListingService listingService;
    const std::string key = "0123456789abcdef";  // long enough to be sent for verification
};

TEST_F(LoginTest, ConnectionThatEndedWhileItsVerificationRanIsForgotten) {
    auto watcher = join("Watcher");
    size_t requests = 0;
    int failures = 0;  // "CURL error" lines
    int probes = 0;
    for (bool newcomerInSlot : {false, true}) {
        SCOPED_TRACE(newcomerInSlot);
        verifyNames(true);
        auto gone = std::make_unique<GameClient>(port);
        const int slot = latestSlot();
        gone->send(loginPacket("Gone", key));
        ASSERT_TRUE(listingService.waitForRequests(++requests));
        const size_t goneRequest = requests - 1;
        gone.reset();
        // Two passes of the server loop: the end has been seen.
        watcher->sync();
        watcher->sync();

        std::unique_ptr<GameClient> newcomer;
        if (newcomerInSlot) {
            newcomer = std::make_unique<GameClient>(port);
            ASSERT_EQ(latestSlot(), slot);
        }

        // The answer for the ended connection, then a login whose answer is
        // applied after it: once that login is refused, the late answer has
        // been dealt with.
        listingService.fail(goneRequest);
        ASSERT_TRUE(serverLog.waitFor("CURL error", ++failures));
        GameClient probe(port);
        probe.send(loginPacket("Probe", key));
        ASSERT_TRUE(listingService.waitForRequests(++requests));
        listingService.fail(requests - 1);
        probe.expectClose(1002, "Invalid session.");
        ++failures;

        const std::string log = serverLog.text();
        EXPECT_EQ(countOf(log, "[TR] Login failed: Invalid session for Probe\n"), ++probes);
        EXPECT_EQ(countOf(log, "Invalid session for Gone"), 0);
        EXPECT_EQ(server->getPlayersCount(), 1);
        if (newcomer) {
            // Untouched by the answer meant for its slot's last occupant.
            verifyNames(false);
            EXPECT_EQ(newcomer->login("Newcomer"), slot);
        }
    }
}

}  // namespace
