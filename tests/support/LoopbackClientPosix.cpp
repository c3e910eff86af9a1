/*
 * Implements LoopbackClient with POSIX sockets: the constructor creates, binds to the source
 * address and connects, then sets a five-second receive time-out. A failing step records its call
 * and errno text and leaves connected_ false, with kClosed in socket_ meaning no descriptor.
 */
#include "tests/support/LoopbackClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int fdOf(std::uintptr_t socket) { return static_cast<int>(socket); }
constexpr std::uintptr_t kClosed = static_cast<std::uintptr_t>(-1);

}  // namespace

LoopbackClient::LoopbackClient(int port, const char* source, int receiveBuffer) {
    // SOCK_CLOEXEC keeps the descriptor out of programs started by exec.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socket_ = fd < 0 ? kClosed : static_cast<std::uintptr_t>(fd);
    if (fd < 0) {
        fail("socket");
        return;
    }
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    // Binding first makes the connection come from the chosen loopback source address, with the
    // zeroed port letting the OS pick one.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        fail("bind");
        return;
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        fail("connect");
        return;
    }
    // With this set, recv returns -1 after five seconds without data instead of blocking.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    connected_ = true;
}

LoopbackClient::~LoopbackClient() { close(); }

void LoopbackClient::fail(const char* call) { error_ = std::string(call) + ": " + std::strerror(errno); }

bool LoopbackClient::send(const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
        ssize_t n = ::send(fdOf(socket_), bytes, size, MSG_NOSIGNAL);
        if (n <= 0) {
            fail("send");
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

long LoopbackClient::receive(void* buffer, std::size_t capacity) {
    ssize_t n = ::recv(fdOf(socket_), buffer, capacity, 0);
    if (n < 0) {
        resetByPeer_ = errno == ECONNRESET;
        fail("recv");
    }
    return static_cast<long>(n);
}

bool LoopbackClient::readable() {
    pollfd p{fdOf(socket_), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// Setting kClosed makes a second call, such as the destructor's after reset(), do nothing.
void LoopbackClient::close() {
    if (socket_ != kClosed) ::close(fdOf(socket_));
    socket_ = kClosed;
}

void LoopbackClient::reset() {
    // Linger on with a zero time makes close drop unsent data and send a reset.
    linger hard{1, 0};
    ::setsockopt(fdOf(socket_), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close();
}
