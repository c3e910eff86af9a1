/*
 * Implements the Sockets interface over POSIX sockets, with one process-wide instance handed out
 * by defaultSockets. Each blocking-style call is retried while a signal interrupts it, and recv,
 * send and sendmsg outcomes are turned into an IoResult by result(). The queue and window queries
 * use Linux-only ioctls and TCP_INFO, and report -1 on other systems. waitReady copies PollItem
 * requests into pollfd entries, runs poll and writes the readiness back into the same items.
 */
#include "platform/Socket.h"

#include <arpa/inet.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#ifdef __linux__
// The kernel's own header: its tcp_info has the peer's window, which the C
// library's copy of the structure lacks.
#include <linux/tcp.h>
#else
#include <netinet/tcp.h>
#endif
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace platform {

namespace {

class PosixSockets final : public Sockets {
public:
    void startup() override {}
    void cleanup() override {}

    SocketHandle createTcpSocket() override {
        // SOCK_CLOEXEC keeps the descriptor out of any program started through exec.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return fd < 0 ? kInvalidSocket : fd;
    }

    bool prepareListener(SocketHandle socket) override {
        int one = 1;
        // SO_REUSEADDR lets the port be bound again while earlier connections on it are still in
        // TIME_WAIT.
        return ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
    }

    bool bindAnyAddress(SocketHandle socket, int port) override {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        // A port of 0 lets the kernel choose one, which localPort can then report.
        address.sin_port = htons(static_cast<uint16_t>(port));
        return ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }

    bool listen(SocketHandle socket, int backlog) override { return ::listen(socket, backlog) == 0; }

    bool setNonBlocking(SocketHandle socket) override {
        // The current flags are read first so that setting O_NONBLOCK keeps every other flag.
        int flags = ::fcntl(socket, F_GETFL, 0);
        return flags >= 0 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
    }

    bool setNoDelay(SocketHandle socket) override {
        int one = 1;
        return ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
    }

#ifdef TCP_USER_TIMEOUT
    bool setUnacknowledgedLimit(SocketHandle socket, int ms) override {
        const unsigned int limit = static_cast<unsigned int>(ms);
        // TCP_USER_TIMEOUT bounds, in milliseconds, how long sent data may stay unacknowledged
        // before the kernel drops the connection.
        return ::setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &limit, sizeof limit) == 0;
    }
#else
    bool setUnacknowledgedLimit(SocketHandle, int) override { return true; }
#endif

    bool setUnsentLimit(SocketHandle socket, int bytes) override {
#ifdef TCP_NOTSENT_LOWAT
        // With TCP_NOTSENT_LOWAT, poll reports the socket writable only while fewer than this many
        // bytes are still unsent. Where the option is missing this returns false, whereas
        // setUnacknowledgedLimit returns true.
        return ::setsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes) == 0;
#else
        (void)socket;
        (void)bytes;
        return false;
#endif
    }

#ifdef __linux__
    // SIOCOUTQ counts every byte in the send queue that the peer has not acknowledged, whether or
    // not it has been sent.
    int64_t unacknowledgedBytes(SocketHandle socket) override { return queuedBytes(socket, SIOCOUTQ); }
    // SIOCOUTQNSD counts only the bytes that have not been sent yet.
    int64_t unsentBytes(SocketHandle socket) override { return queuedBytes(socket, SIOCOUTQNSD); }
    int64_t peerWindow(SocketHandle socket) override {
        tcp_info info{};
        socklen_t length = sizeof info;
        // getsockopt shrinks length to the number of bytes the kernel actually filled in, which
        // the next check relies on.
        if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return -1;
        // A kernel older than the field (6.2) gives a shorter structure.
        if (length < offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd) return -1;
        return info.tcpi_snd_wnd;
    }
#else
    int64_t unacknowledgedBytes(SocketHandle) override { return -1; }
    int64_t unsentBytes(SocketHandle) override { return -1; }
    int64_t peerWindow(SocketHandle) override { return -1; }
#endif

    int localPort(SocketHandle socket) override {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
        // Returns the port in host byte order, or -1 when getsockname fails.
        return ntohs(address.sin_port);
    }

    SocketHandle accept(SocketHandle listener, std::string& peerAddress) override {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        int fd;
        do {
            // SOCK_CLOEXEC is set by accept4 itself, so the new descriptor is never inheritable,
            // not even briefly.
            fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return kInvalidSocket;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
        peerAddress = text;
        return fd;
    }

    IoResult receive(SocketHandle socket, uint8_t* buffer, std::size_t capacity) override {
        ssize_t n;
        do {
            // A return of 0 from recv means the peer shut down its side, and result() reports that
            // as Closed.
            n = ::recv(socket, buffer, capacity, 0);
        } while (n < 0 && errno == EINTR);
        return result(n);
    }

    IoResult send(SocketHandle socket, const uint8_t* data, std::size_t size) override {
        ssize_t n;
        do {
            // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a
            // SIGPIPE.
            n = ::send(socket, data, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return result(n);
    }

    IoResult sendGather(SocketHandle socket, const SendBuffer* buffers, std::size_t count) override {
        iovec pieces[kMaxSendBuffers];
        // Buffers past kMaxSendBuffers are left out of this call. The returned count shows how
        // many bytes went, so the caller can send the rest later.
        if (count > kMaxSendBuffers) count = kMaxSendBuffers;
        for (std::size_t i = 0; i < count; ++i) {
            pieces[i].iov_base = const_cast<uint8_t*>(buffers[i].data);
            pieces[i].iov_len = buffers[i].size;
        }
        // sendmsg rather than writev: only it takes MSG_NOSIGNAL.
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = count;
        ssize_t n;
        do {
            n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return result(n);
    }

    // A close interrupted by a signal has still released the descriptor on
    // Linux, so it is never retried: a retry could close a reused number.
    void close(SocketHandle socket) override { ::close(socket); }

    int waitReady(std::vector<PollItem>& items, int timeoutMs) override {
        // Kept from call to call: the server loop waits thousands of times a
        // second.
        thread_local std::vector<pollfd> fds;
        // Resizing the reused vector only allocates when there are more items than in any earlier
        // call.
        fds.resize(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            fds[i].fd = items[i].socket;
            fds[i].events = static_cast<short>((items[i].wantRead ? POLLIN : 0) | (items[i].wantWrite ? POLLOUT : 0));
            fds[i].revents = 0;
            // Readiness is cleared before polling, so a failed poll leaves no flags from the
            // previous call.
            items[i].readable = false;
            items[i].writable = false;
        }
        // A negative timeout is treated as 0, so the call never blocks without limit.
        if (timeoutMs < 0) timeoutMs = 0;
        int polled = ::poll(fds.data(), fds.size(), timeoutMs);
        if (polled < 0 && errno == EINTR) {
            // A signal cut the wait short: wait out what is left of it.
            const int64_t deadline = nowMs() + timeoutMs;
            do {
                const int64_t left = deadline - nowMs();
                polled = ::poll(fds.data(), fds.size(), left < 0 ? 0 : static_cast<int>(left));
            } while (polled < 0 && errno == EINTR);
        }
        if (polled < 0) return -1;
        int ready = 0;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const short got = fds[i].revents;
            // Hang-up, error and invalid-descriptor events are passed to setReadiness separately
            // from read and write. The sum of its results is returned, or -1 when poll fails.
            ready += setReadiness(items[i], (got & POLLIN) != 0, (got & POLLOUT) != 0,
                                  (got & (POLLHUP | POLLERR | POLLNVAL)) != 0);
        }
        return ready;
    }

    bool createWakePair(SocketHandle& reader, SocketHandle& writer) override {
        int fds[2];
        // Both ends are non-blocking: a byte written to writer makes reader readable, and a full
        // pair makes the writer fail with EAGAIN instead of waiting.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return false;
        reader = fds[0];
        writer = fds[1];
        return true;
    }

    std::string errorText() override {
        char text[256];
        // The GNU strerror_r, which returns the text (not always in text).
        return ::strerror_r(errno, text, sizeof text);
    }

    int64_t nowUs() override {
        // steady_clock is monotonic, so intervals measured with it are unaffected by changes to
        // the wall clock.
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

private:
    // A count of bytes the kernel keeps for the socket (an ioctl that
    // answers in an int), or -1.
    static int64_t queuedBytes(SocketHandle socket, unsigned long request) {
        int bytes = 0;
        // The kernel answers these requests in an int, which is widened to the int64_t return
        // value.
        return ::ioctl(socket, request, &bytes) == 0 ? bytes : -1;
    }

    static IoResult result(ssize_t n) {
        if (n > 0) return {IoStatus::Done, static_cast<std::size_t>(n)};
        if (n == 0) return {IoStatus::Closed, 0};
        // With non-blocking sockets, an empty receive queue or a full send queue shows up as
        // EAGAIN or EWOULDBLOCK. That becomes WouldBlock, while every other error becomes Failed.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::WouldBlock, 0};
        return {IoStatus::Failed, 0};
    }
};

}  // namespace

Sockets& defaultSockets() {
    // A function-local static is built once, on the first call, and C++ makes that first
    // construction thread-safe.
    static PosixSockets instance;
    return instance;
}

}  // namespace platform
