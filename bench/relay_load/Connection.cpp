/*
 * Handles one client socket. open makes a non-blocking TCP socket bound to a given source address
 * and starts its connect. write moves the out queue into the socket, resuming from outSent each
 * time. close can end the connection with a reset, and renew clears the per-connection state for a
 * reconnect. watch samples the TCP state and the unread byte count without reading. drain reads
 * after the end of the play to learn how the server closed the connection.
 */
#include "bench/relay_load/Connection.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bench/relay_load/Text.h"

namespace relay_load {

namespace {

// What the non-readers may hold unread after the end: the transport's
// queue bound and the kernel's buffers both stay below it.
constexpr std::size_t kDrainLimit = 128u << 20;
// drain gives up after this many milliseconds with nothing to read.
constexpr int kDrainQuietMs = 20;

}  // namespace

std::string Connection::open(in_addr_t source, in_addr_t target, int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // On failure fd stays negative, and the error text is what the caller gets back.
    if (fd < 0) return format("socket: %s", std::strerror(errno));
    // Positions are small and timed; a real game client does not hold
    // them back either.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // connect then picks the port by the whole address pair, so ports still
    // in TIME_WAIT serve again.
    if (reusePorts) ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    // This is set before connect, so the window offered during the handshake already reflects it.
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = source;
    // The port stays 0, so the system picks it, while the address is the client's own source.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        return format("bind(%s): %s", inet_ntoa(from.sin_addr), std::strerror(errno));
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = target;
    // EINPROGRESS is the normal answer for a non-blocking connect; the caller sees it finish
    // later.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        return format("connect(%s:%d): %s", inet_ntoa(to.sin_addr), port, std::strerror(errno));
    }
    return "";
}

bool Connection::write(std::string& failure) {
    // Once a send has failed, anything queued since is thrown away instead of sent.
    if (!sendFailure.empty()) {
        out.clear();
        outSent = 0;
    }
    while (outSent < out.size() && link != Link::Gone) {
        const ssize_t n = ::send(fd, out.data() + outSent, out.size() - outSent, MSG_NOSIGNAL);
        if (n > 0) {
            outSent += static_cast<std::size_t>(n);
            bytesOut += static_cast<uint64_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        } else {
            failure = format("send failed: %s", std::strerror(errno));
            // On a socket no longer read, the failure goes back to the caller. On one still read,
            // it is only noted, so a close frame can still be read.
            if (!reading) return false;
            sendFailure = failure;
            out.clear();
            outSent = 0;
            break;
        }
    }
    // The queue is cleared only once fully sent. A partial write keeps outSent, and the next call
    // resumes mid-buffer.
    if (outSent == out.size()) {
        out.clear();
        outSent = 0;
    }
    return true;
}

void Connection::close(bool reset) {
    if (fd < 0) return;
    if (reset) {
        // Linger on with a zero timeout makes close send a reset instead of a FIN.
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(fd);
    fd = -1;
    // Closing the descriptor also takes it out of the epoll set.
    registered = false;
}

void Connection::renew() {
    link = Link::Idle;
    registered = false;
    loggedIn = false;
    slot = -1;
    interest = 0;
    upgrade.clear();
    // A fresh reader, so no partial frame of the old connection is carried over.
    frames = FrameReader();
    out.clear();
    outSent = 0;
    sendFailure.clear();
}

void Connection::watch(int64_t now) {
    tcp_info info{};
    socklen_t length = sizeof info;
    // tcpState 0 means nothing has been seen yet, so the first reading sets the state without
    // recording a change time.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state != tcpState) {
        if (tcpState != 0) tcpChangedNs = now;
        tcpState = info.tcpi_state;
    }
    int unread = 0;
    // FIONREAD gives the bytes waiting unread in the receive buffer.
    if (::ioctl(fd, FIONREAD, &unread) == 0) unreadBytes = unread;
}

void Connection::drain(uint8_t* buffer, std::size_t size) {
    if (link != Link::Open) return;
    // Caps the total read at kDrainLimit, 128 MiB.
    std::size_t left = kDrainLimit;
    while (left > 0 && drainedHow.empty()) {
        const ssize_t n = ::recv(fd, buffer, std::min(left, size), 0);
        if (n == 0) {
            // An orderly end of stream with no close frame before it.
            drainedHow = "closed by the server without a close frame";
        } else if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                drainedHow = format("receive failed: %s", std::strerror(errno));
                return;
            }
            pollfd readable{fd, POLLIN, 0};
            // Waits up to 20 ms for more bytes. Silence or a poll error ends the drain and leaves
            // drainedHow empty.
            if (::poll(&readable, 1, kDrainQuietMs) <= 0) return;
        } else {
            left -= static_cast<std::size_t>(n);
            frames.feed(buffer, static_cast<std::size_t>(n),
                        [&](uint8_t opcode, uint64_t, const std::vector<uint8_t>& payload) {
                            // Only the first close frame's text is kept.
                            if (opcode == kOpcodeClose && drainedHow.empty()) drainedHow = closeText(payload);
                        });
        }
    }
}

}  // namespace relay_load
