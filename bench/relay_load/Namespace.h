#pragma once

#include <netinet/in.h>

#include <string>

namespace relay_load {

// Moves the process into a fresh network namespace, brings its loopback
// interface up and sets its TCP send buffers; describes the result in
// `text`. unshare moves the calling thread alone, so this must run before
// any thread starts; the server, forked later, inherits the namespace.
// Returns false with `error` set when a step fails.
bool enterPrivateNetwork(std::string& text, std::string& error);

// Two fresh network namespaces joined by a veth pair: the server's, where
// everything the server sends leaves through a token bucket filter of the
// link's rate and queue (tc tbf; this kernel has no netem), and the
// clients', which the process enters. The server's end holds kServerAddress;
// the clients' end the addresses the clients connect from. Nothing leaves
// the two namespaces, and the machine's own network stays as it was.
//
// Main thread only. set-up() must run before any thread starts (unshare and
// setns move the calling thread alone); the other calls run the ip command
// in the namespace they name, and may come at any time after.
class ShapedLink {
public:
    // 10.201.0.1; the clients take addresses of 10.201.0.0/16.
    static in_addr_t serverAddress();

    ShapedLink() = default;
    ~ShapedLink();
    ShapedLink(const ShapedLink&) = delete;
    ShapedLink& operator=(const ShapedLink&) = delete;

    // Makes both namespaces, the pair and the filter of rateBits a second
    // with a queue of queueMs and a bucket of burstBytes (0: 10 ms of the
    // rate, two full frames at least), and leaves the process in the
    // clients' namespace; describes the result in `text`. Returns false with
    // `error` set when a step fails (needs root, and the ip and tc commands).
    bool setUp(double rateBits, double queueMs, double burstBytes, std::string& text, std::string& error);
    // Gives the clients' end one more address to connect from.
    bool addClientAddress(in_addr_t address, std::string& error);
    // Sets the clients' end down (nothing passes either way) or up again.
    bool setDown(bool down, std::string& error);
    // The server's namespace, for its process to enter before it starts;
    // -1 before setUp.
    int serverNamespace() const { return serverNs; }

private:
    int serverNs = -1;
    std::string ip, tc;  // the commands' paths
};

}  // namespace relay_load
