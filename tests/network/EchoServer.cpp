// The transport on a free loopback port with a handler that sends every
// packet back, for clients that are not ours. Prints "port N" once it
// listens and serves until standard input ends. A packet with id 0xFF asks
// the server to close the connection with 1000 "Bye".
#include "common/Packet.h"
#include "network/Network.h"

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

class EchoHandler final : public INetworkHandler {
public:
    Network* network = nullptr;

    void onConnect(int) override {}
    void onDisconnect(int) override {}
    bool mayLogAbout(const std::string&) override { return true; }
    void onPacket(int clientId, Packet& packet) override {
        if (packet.id == 0xFF) {
            network->disconnectClient(clientId, "Bye", 1000);
        } else {
            network->sendPacket(clientId, packet);
        }
    }
};

}  // namespace

int main() {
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
    network.stop();
    input.join();
    return 0;
}
