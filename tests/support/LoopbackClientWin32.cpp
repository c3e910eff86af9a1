/*
 * Implements LoopbackClient with Winsock: the constructor starts Winsock, then creates, binds to
 * the source address and connects, then sets a 5000 ms receive time-out. A failing step stores its
 * call and the WSAGetLastError code, and the destructor calls WSACleanup only when WSAStartup
 * succeeded.
 */
#include "tests/support/LoopbackClient.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>

// socket_ starts as INVALID_SOCKET so close() does nothing if WSAStartup fails.
LoopbackClient::LoopbackClient(int port, const char* source, int receiveBuffer) : socket_(INVALID_SOCKET) {
    // Winsock counts its users; the destructor gives this one back.
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        fail("WSAStartup");
        return;
    }
    socketsStarted_ = true;
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket_ == INVALID_SOCKET) {
        fail("socket");
        return;
    }
    if (receiveBuffer > 0)
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer),
                     sizeof receiveBuffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    // Binding first sets the loopback source address; the zeroed port lets the OS choose.
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        fail("bind");
        return;
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<u_short>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    if (::connect(socket_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        fail("connect");
        return;
    }
    // Winsock takes this time-out as a DWORD of milliseconds, where POSIX takes a timeval.
    DWORD timeoutMs = 5000;
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof timeoutMs);
    connected_ = true;
}

LoopbackClient::~LoopbackClient() {
    close();
    if (socketsStarted_) ::WSACleanup();
}

void LoopbackClient::fail(const char* call) {
    error_ = std::string(call) + ": WSA error " + std::to_string(::WSAGetLastError());
}

bool LoopbackClient::send(const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // Winsock lengths are int, so a larger size goes through the loop in pieces of at most
        // INT_MAX.
        int n = ::send(socket_, bytes, size > INT_MAX ? INT_MAX : static_cast<int>(size), 0);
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
    // Clamped to INT_MAX as in send; the caller gets fewer bytes and reads again.
    int n = ::recv(socket_, static_cast<char*>(buffer), capacity > INT_MAX ? INT_MAX : static_cast<int>(capacity), 0);
    if (n < 0) {
        // An aborted connection is Windows' other word for a reset one.
        const int error = ::WSAGetLastError();
        resetByPeer_ = error == WSAECONNRESET || error == WSAECONNABORTED;
        fail("recv");
    }
    return n;
}

bool LoopbackClient::readable() {
    WSAPOLLFD p{socket_, POLLRDNORM, 0};
    // A zero time-out makes the check return at once.
    return ::WSAPoll(&p, 1, 0) == 1;
}

void LoopbackClient::close() {
    // Setting INVALID_SOCKET makes a later call, such as the destructor's, do nothing.
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    socket_ = INVALID_SOCKET;
}

void LoopbackClient::reset() {
    // Linger on with a zero time makes closesocket abort the connection with a reset.
    linger hard{1, 0};
    ::setsockopt(socket_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
    close();
}
