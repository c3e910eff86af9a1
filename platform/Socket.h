#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// A socket as the OS names it: a descriptor on POSIX, a SOCKET (a 64-bit
// handle, not a small number) on Windows.
#ifdef _WIN32
using SocketHandle = std::uintptr_t;
inline constexpr SocketHandle kInvalidSocket = ~SocketHandle{0};
#else
using SocketHandle = int;
inline constexpr SocketHandle kInvalidSocket = -1;
#endif

// What a receive or a send came to.
enum class IoStatus {
    Done,        // bytes > 0 were moved
    WouldBlock,  // a non-blocking socket had nothing to give or no room
    Closed,      // receive: the peer closed the connection; send: 0 bytes went out
    Failed,      // any other error
};

struct IoResult {
    IoStatus status = IoStatus::Failed;
    std::size_t bytes = 0;  // bytes moved when status is Done, else 0
};

// One socket of a readiness wait. The caller says what it waits for; the
// wait sets the results. A hang-up or an error is reported as readable when
// wantRead is set, else as writable, so the caller's next receive or send
// finds out what happened.
struct PollItem {
    SocketHandle socket = kInvalidSocket;
    bool wantRead = true;    // data, a pending connection, a hang-up or an error
    bool wantWrite = false;  // room to send
    bool readable = false;   // set by waitReady
    bool writable = false;   // set by waitReady
};

// For the OS layers: sets item's results from what the OS reported for it
// (in: data or a pending connection; out: room to send; trouble: a hang-up,
// an error or a socket closed under us) by the rule above. True when the
// item is ready.
inline bool setReadiness(PollItem& item, bool in, bool out, bool trouble) {
    item.readable = item.wantRead && (in || trouble);
    item.writable = (item.wantWrite && out) || (!item.wantRead && trouble);
    return item.readable || item.writable;
}

// One piece of a gathered send.
struct SendBuffer {
    const uint8_t* data = nullptr;
    std::size_t size = 0;
};

// The socket, readiness-wait and clock calls the transport makes, and
// nothing else. The only place where the program talks to the OS network
// stack. Failures are plain results (kInvalidSocket, false, Failed, -1);
// interrupted calls (EINTR) are retried inside, so callers never see them.
// One implementation per OS is built: SocketPosix.cpp or SocketWin32.cpp.
//
// Thread safety: every operation may be called from any thread; operations
// on one socket must not overlap with its close.
class Sockets {
public:
    virtual ~Sockets() = default;

    // Readies the socket layer for use (WSAStartup on Windows; nothing on
    // POSIX). Pairs with one cleanup() call.
    virtual void startup() = 0;
    virtual void cleanup() = 0;

    // A new IPv4 stream socket, or kInvalidSocket.
    virtual SocketHandle createTcpSocket() = 0;
    // Sets the option a listening socket needs before its bind, so that it
    // holds its port alone. POSIX: SO_REUSEADDR, so that a restarted server
    // binds at once beside the last run's connections in TIME_WAIT; it never
    // lets two listeners share a port. Windows: SO_EXCLUSIVEADDRUSE, because
    // there SO_REUSEADDR would let any other program bind the same port and
    // take over connections meant for this one; the price is that a
    // restarted server may find the port taken until the previous run's
    // connections have fully closed. False when the option cannot be set.
    virtual bool prepareListener(SocketHandle socket) = 0;
    // Binds to every local IPv4 address on port (0 lets the OS choose).
    virtual bool bindAnyAddress(SocketHandle socket, int port) = 0;
    virtual bool listen(SocketHandle socket, int backlog) = 0;
    virtual bool setNonBlocking(SocketHandle socket) = 0;
    // TCP_NODELAY: small frames leave at once instead of waiting for the
    // peer's acknowledgement of the previous ones.
    virtual bool setNoDelay(SocketHandle socket) = 0;
    // The local port the socket is bound to, or -1.
    virtual int localPort(SocketHandle socket) = 0;
    // Keeps at most about `bytes` of data that the kernel has not yet put on
    // the wire in the socket's buffer: writes take no more beyond that (give
    // or take one segment) and the socket is reported writable only below
    // it. So data waits in the caller's queue, where it can still be
    // reordered or replaced, rather than behind megabytes the kernel already
    // holds. POSIX: TCP_NOTSENT_LOWAT (Linux, macOS). Windows has no such
    // option and sizes its send buffer itself from the measured link
    // ("ideal send backlog"); there this does nothing and returns true.
    // kNoUnsentLimit lifts the limit again. False only when the OS refused
    // the option.
    virtual bool setUnsentLimit(SocketHandle socket, int bytes) = 0;
    static constexpr int kNoUnsentLimit = 0x7FFFFFFF;
    // How long bytes sent may stay unacknowledged before the OS gives the
    // connection up (a read then fails). The OS's own limit is not a fixed
    // time: on a congested Linux path, connections whose first segments
    // were lost in a full queue were given up after about 21 s. POSIX:
    // TCP_USER_TIMEOUT (Linux). Windows: nothing is set, and it returns
    // true. False only when the OS refused the option.
    virtual bool setUnacknowledgedLimit(SocketHandle socket, int ms) = 0;
    // The bytes the socket holds that the peer has not yet acknowledged,
    // sent or not. Together with what the socket has taken, it tells what
    // the peer has acknowledged: a count that grows while the peer reads,
    // however slowly, and stands still once it stopped. POSIX: SIOCOUTQ
    // (Linux). Windows tells the bytes in flight but not those still unsent
    // (SIO_TCP_INFO), which cannot make that count; there this returns -1,
    // as everywhere the OS cannot tell, and the caller goes by what the
    // socket takes alone.
    virtual int64_t unacknowledgedBytes(SocketHandle socket) = 0;
    // The bytes the socket holds that it has not yet put on the wire. The
    // unsent limit above stops new writes once they pass it, but a write
    // may still fill the segment being built (up to 64 KiB with
    // segmentation offload), so a caller that wants no more unsent than the
    // limit writes only what this leaves room for. POSIX: SIOCOUTQNSD
    // (Linux). -1 where the OS cannot tell (Windows).
    //
    // unacknowledgedBytes less unsentBytes is what is in flight: sent and
    // not yet acknowledged. It is 0 while the peer's receive window is
    // closed (the peer takes nothing more, and TCP only probes), and above 0
    // while the path holds bytes it has not yet delivered or acknowledged.
    virtual int64_t unsentBytes(SocketHandle socket) = 0;
    // The receive window the peer last advertised, in bytes: 0 while it
    // takes nothing more, whatever is in flight (a peer whose buffer filled
    // before its window closed drops what it cannot hold, and those bytes
    // stay in flight). POSIX: TCP_INFO's tcpi_snd_wnd (Linux 6.2 and
    // later). -1 where the OS cannot tell (older kernels, Windows).
    virtual int64_t peerWindow(SocketHandle socket) = 0;

    // One pending connection, or kInvalidSocket when none is pending or the
    // accept failed. On success peerAddress is the peer's IPv4 address in
    // dotted-decimal text.
    virtual SocketHandle accept(SocketHandle listener, std::string& peerAddress) = 0;

    virtual IoResult receive(SocketHandle socket, uint8_t* buffer, std::size_t capacity) = 0;
    // Never raises SIGPIPE; a peer that is gone gives Failed.
    virtual IoResult send(SocketHandle socket, const uint8_t* data, std::size_t size) = 0;
    // Sends as much of the buffers, in order, as the socket takes in one
    // system call (writev, WSASend); Done says how many bytes went, which may
    // end inside any buffer. count is at most kMaxSendBuffers.
    static constexpr std::size_t kMaxSendBuffers = 64;
    virtual IoResult sendGather(SocketHandle socket, const SendBuffer* buffers, std::size_t count) = 0;
    virtual void close(SocketHandle socket) = 0;

    // Waits until one of items is ready as it asks or timeoutMs (>= 0) has
    // passed, and sets each item's readable and writable flags. Returns the
    // number of ready items (0 on time-out), or -1 when the wait failed.
    virtual int waitReady(std::vector<PollItem>& items, int timeoutMs) = 0;

    // The OS's words for why the latest failed call of this thread failed
    // (strerror(errno); the text of WSAGetLastError() on Windows), for the
    // log line that names the call.
    virtual std::string errorText() = 0;

    // Two connected non-blocking sockets for waking a readiness wait from
    // another thread: a byte sent on writer makes reader readable. False when
    // they cannot be made. Both are closed with close().
    virtual bool createWakePair(SocketHandle& reader, SocketHandle& writer) = 0;

    // A monotonic clock in microseconds, for time-outs and the pacing of
    // writes, which waits less than a millisecond at a time.
    virtual int64_t nowUs() = 0;
    int64_t nowMs() { return nowUs() / 1000; }
};

// The process-wide implementation for this OS. Never null; lives until exit.
Sockets& defaultSockets();

}  // namespace platform
