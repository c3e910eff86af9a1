#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A blocking TCP client on the loopback address that speaks raw bytes, made
// with the OS's own calls rather than platform::Sockets, so it checks that
// layer from the outside. Reads give up after five seconds, so a fault fails
// the test instead of hanging it. One implementation per OS, like platform/.
class LoopbackClient {
public:
    // Connects to 127.0.0.1:port from the given loopback source address; a
    // receiveBuffer above 0 sets the socket's receive buffer first. Check
    // connected() and error().
    explicit LoopbackClient(int port, const char* source = "127.0.0.1", int receiveBuffer = 0);
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    bool connected() const { return connected_; }
    // The failing call and the OS's reason, after a failure.
    const std::string& error() const { return error_; }

    // All size bytes, or false.
    bool send(const void* data, std::size_t size);
    bool send(const std::string& text) { return send(text.data(), text.size()); }

    // Up to capacity bytes: how many arrived, 0 at the end of the stream,
    // -1 on an error or when five seconds passed without data.
    long receive(void* buffer, std::size_t capacity);
    // Whether the last failed receive met a reset of the connection rather
    // than another error or the time-out.
    bool resetByPeer() const { return resetByPeer_; }
    // Exactly n bytes, or fewer when the stream ended or the time ran out.
    std::string read(std::size_t n);

    // True when a receive would not block (data or the end of the stream).
    bool readable();

    void close();
    // Closes with a reset instead of an orderly end.
    void reset();

private:
    void fail(const char* call);

    std::uintptr_t socket_;
    bool connected_ = false;
    bool resetByPeer_ = false;
    bool socketsStarted_ = false;  // Windows: WSAStartup succeeded, to be matched by WSACleanup
    std::string error_;
};
