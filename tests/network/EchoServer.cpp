// The transport on a free loopback port with a handler that sends every
// packet back, for clients that are not ours. Prints "port N" once it
// listens and serves until standard input ends. A packet with id 0xFF asks
// the server to close the connection with 1000 "Bye".
#include "common/Packet.h"
#include "common/ThreadRole.h"
#include "network/Network.h"

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

class EchoHandler final : public INetworkHandler {
public:
    Network* network = nullptr;

    void onConnect(int) override REQUIRES(serverLoop) {}
    void onDisconnect(int) override REQUIRES(serverLoop) {}
    bool mayLogAbout(const std::string&) override REQUIRES(serverLoop) { return true; }
    bool mayLogRefusal(const std::string&) override REQUIRES(serverLoop) { return true; }
    void onPacket(int clientId, Packet& packet) override REQUIRES(serverLoop) {
        if (packet.id == 0xFF) {
            network->disconnectClient(clientId, "Bye", 1000);
        } else {
            network->sendPacket(clientId, packet);
        }
    }
};

}  // namespace

int main() {
    // This thread is the server loop.
    ThreadRoleScope loop(serverLoop);
    EchoHandler handler;
    Network network(0, &handler);
    handler.network = &network;
    if (!network.start()) return 1;
    std::printf("port %d\n", network.listeningPort());
    std::fflush(stdout);

    std::atomic<bool> inputEnded{false};
    std::thread input([&] {
        while (std::getchar() != EOF) {
        }
        inputEnded = true;
    });
    while (!inputEnded) network.wait(20);
    network.close();
    input.join();
    return 0;
}
