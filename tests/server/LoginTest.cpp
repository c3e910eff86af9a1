// The login's second half: what the server does with the listing web
// service's answer once the connection that asked has ended.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ServerHarness.h"
#include "common/Protocol.h"

using namespace servertest;

namespace {

// The listing web service as a loopback server that never answers: it takes
// every connection and holds it until the test ends it, which the server's
// request sees as a failed transfer, so the login is refused. The answer
// thus comes exactly when the test wants it.
class HeldListingService {
public:
    HeldListingService() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 16);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        acceptor = std::thread([this] { acceptAll(); });
    }
    ~HeldListingService() {
        // Ends the accept under way.
        ::shutdown(listener, SHUT_RDWR);
        acceptor.join();
        ::close(listener);
        for (int fd : held) {
            if (fd >= 0) ::close(fd);
        }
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
        ::close(held[n]);
        held[n] = -1;
    }

    int port = 0;

private:
    void acceptAll() {
        for (;;) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            {
                std::lock_guard<std::mutex> lock(mutex);
                held.push_back(fd);
            }
            arrived.notify_all();
        }
    }

    int listener = -1;
    std::thread acceptor;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<int> held;  // guarded by mutex; -1 once ended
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
