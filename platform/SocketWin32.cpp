#include "platform/Socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <climits>
#include <string>
#include <type_traits>

namespace platform {

static_assert(std::is_same_v<SocketHandle, SOCKET>, "SocketHandle must hold a Winsock SOCKET");
static_assert(kInvalidSocket == INVALID_SOCKET);

namespace {

// The largest count that one Winsock call takes, which counts in int.
int clampedLength(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

IoResult result(int n) {
    if (n > 0) return {IoStatus::Done, static_cast<std::size_t>(n)};
    if (n == 0) return {IoStatus::Closed, 0};
    return {WSAGetLastError() == WSAEWOULDBLOCK ? IoStatus::WouldBlock : IoStatus::Failed, 0};
}

bool setIntOption(SOCKET socket, int level, int option) {
    int one = 1;
    return ::setsockopt(socket, level, option, reinterpret_cast<const char*>(&one), sizeof one) == 0;
}

// Sockets are kernel handles on Windows; like the descriptors of the POSIX
// layer (SOCK_CLOEXEC) they are not passed on to child processes.
void keepFromChildren(SOCKET socket) {
    ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

class Win32Sockets final : public Sockets {
public:
    void startup() override {
        WSADATA data;
        // A failure shows up as a failing createTcpSocket (WSANOTINITIALISED).
        ::WSAStartup(MAKEWORD(2, 2), &data);
    }

    void cleanup() override { ::WSACleanup(); }

    SocketHandle createTcpSocket() override {
        return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    }

    bool prepareListener(SocketHandle socket) override {
        return setIntOption(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE);
    }

    bool bindAnyAddress(SocketHandle socket, int port) override {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<u_short>(port));
        return ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }

    bool listen(SocketHandle socket, int backlog) override { return ::listen(socket, backlog) == 0; }

    bool setNonBlocking(SocketHandle socket) override {
        u_long one = 1;
        return ::ioctlsocket(socket, FIONBIO, &one) == 0;
    }

    bool setNoDelay(SocketHandle socket) override { return setIntOption(socket, IPPROTO_TCP, TCP_NODELAY); }

    // No TCP_NOTSENT_LOWAT: Windows keeps its send buffer near the link's
    // "ideal send backlog" by itself, so there is nothing to set.
    bool setUnsentLimit(SocketHandle, int) override { return true; }

    // Left to Windows (see Socket.h).
    bool setUnacknowledgedLimit(SocketHandle, int) override { return true; }

    // See Socket.h: the unsent bytes are what Windows does not tell.
    int64_t unacknowledgedBytes(SocketHandle) override { return -1; }
    int64_t unsentBytes(SocketHandle) override { return -1; }
    int64_t peerWindow(SocketHandle) override { return -1; }

    int localPort(SocketHandle socket) override {
        sockaddr_in address{};
        int length = sizeof address;
        if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
        return ntohs(address.sin_port);
    }

    SocketHandle accept(SocketHandle listener, std::string& peerAddress) override {
        sockaddr_in address{};
        int length = sizeof address;
        SOCKET socket = ::accept(listener, reinterpret_cast<sockaddr*>(&address), &length);
        if (socket == INVALID_SOCKET) return kInvalidSocket;
        keepFromChildren(socket);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
        peerAddress = text;
        return socket;
    }

    IoResult receive(SocketHandle socket, uint8_t* buffer, std::size_t capacity) override {
        return result(::recv(socket, reinterpret_cast<char*>(buffer), clampedLength(capacity), 0));
    }

    // Windows raises no signal for a peer that is gone; the send fails with
    // WSAECONNRESET or WSAECONNABORTED.
    IoResult send(SocketHandle socket, const uint8_t* data, std::size_t size) override {
        return result(::send(socket, reinterpret_cast<const char*>(data), clampedLength(size), 0));
    }

    IoResult sendGather(SocketHandle socket, const SendBuffer* buffers, std::size_t count) override {
        WSABUF pieces[kMaxSendBuffers];
        if (count > kMaxSendBuffers) count = kMaxSendBuffers;
        for (std::size_t i = 0; i < count; ++i) {
            // WSABUF counts in u_long (32 bits); the frames never come near.
            pieces[i].len = static_cast<u_long>(buffers[i].size > ULONG_MAX ? ULONG_MAX : buffers[i].size);
            pieces[i].buf = reinterpret_cast<char*>(const_cast<uint8_t*>(buffers[i].data));
        }
        DWORD sent = 0;
        if (::WSASend(socket, pieces, static_cast<DWORD>(count), &sent, 0, nullptr, nullptr) != 0) return result(-1);
        return result(static_cast<int>(sent > INT_MAX ? INT_MAX : sent));
    }

    void close(SocketHandle socket) override { ::closesocket(socket); }

    int waitReady(std::vector<PollItem>& items, int timeoutMs) override {
        if (timeoutMs < 0) timeoutMs = 0;
        // WSAPoll refuses an empty set, where poll would just wait.
        if (items.empty()) {
            ::Sleep(static_cast<DWORD>(timeoutMs));
            return 0;
        }
        // Kept from call to call: the server loop waits thousands of times a
        // second.
        thread_local std::vector<WSAPOLLFD> fds;
        fds.resize(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            fds[i].fd = items[i].socket;
            fds[i].events = static_cast<SHORT>((items[i].wantRead ? POLLRDNORM : 0) |
                                               (items[i].wantWrite ? POLLWRNORM : 0));
            fds[i].revents = 0;
            items[i].readable = false;
            items[i].writable = false;
        }
        if (::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs) == SOCKET_ERROR) return -1;
        int ready = 0;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const SHORT got = fds[i].revents;
            ready += setReadiness(items[i], (got & POLLRDNORM) != 0, (got & POLLWRNORM) != 0,
                                  (got & (POLLHUP | POLLERR | POLLNVAL)) != 0);
        }
        return ready;
    }

    // Windows has no socketpair: connect a socket to a listener of our own
    // on the loopback address and keep both ends. Any other program on the
    // machine may connect to that listener in the meantime, so a connection
    // counts only when its peer is our own socket.
    bool createWakePair(SocketHandle& reader, SocketHandle& writer) override {
        SOCKET listener = createTcpSocket();
        if (listener == INVALID_SOCKET) return false;
        SOCKET connected = INVALID_SOCKET;
        SOCKET accepted = INVALID_SOCKET;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        bool ok = prepareListener(listener) &&
                  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::listen(listener, 1) == 0 &&
                  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        if (ok) {
            connected = createTcpSocket();
            ok = connected != INVALID_SOCKET &&
                 ::connect(connected, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        }
        sockaddr_in ours{};
        int oursLength = sizeof ours;
        ok = ok && ::getsockname(connected, reinterpret_cast<sockaddr*>(&ours), &oursLength) == 0;
        // Our connect has completed, so our connection is in the backlog;
        // a few strangers ahead of it are turned away.
        for (int attempt = 0; ok && attempt < 8 && accepted == INVALID_SOCKET; ++attempt) {
            sockaddr_in peer{};
            int peerLength = sizeof peer;
            SOCKET candidate = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
            if (candidate == INVALID_SOCKET) {
                ok = false;
            } else if (peer.sin_port == ours.sin_port && peer.sin_addr.s_addr == ours.sin_addr.s_addr) {
                accepted = candidate;
            } else {
                ::closesocket(candidate);
            }
        }
        ::closesocket(listener);
        if (accepted != INVALID_SOCKET) keepFromChildren(accepted);
        ok = ok && accepted != INVALID_SOCKET && setNonBlocking(accepted) && setNonBlocking(connected) &&
             setNoDelay(connected);
        if (!ok) {
            if (accepted != INVALID_SOCKET) ::closesocket(accepted);
            if (connected != INVALID_SOCKET) ::closesocket(connected);
            return false;
        }
        reader = accepted;
        writer = connected;
        return true;
    }


    std::string errorText() override {
        const DWORD error = static_cast<DWORD>(::WSAGetLastError());
        char text[256] = {};
        const DWORD length =
            ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                             sizeof text, nullptr);
        std::string message(text, length);
        // The system's messages end in a line break and often a full stop.
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
            message.pop_back();
        }
        return message.empty() ? "error " + std::to_string(error) : message;
    }

    int64_t nowUs() override {
        LARGE_INTEGER counter;
        ::QueryPerformanceCounter(&counter);
        // Whole seconds and the rest apart, so the product never overflows.
        const int64_t ticks = counter.QuadPart;
        return ticks / frequency_ * 1000000 + ticks % frequency_ * 1000000 / frequency_;
    }

private:
    static int64_t performanceFrequency() {
        LARGE_INTEGER frequency;
        ::QueryPerformanceFrequency(&frequency);
        return frequency.QuadPart;
    }

    // Ticks per second of the performance counter, fixed at boot.
    const int64_t frequency_ = performanceFrequency();
};

}  // namespace

Sockets& defaultSockets() {
    static Win32Sockets instance;
    return instance;
}

}  // namespace platform
