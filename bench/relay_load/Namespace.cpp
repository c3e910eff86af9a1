#include "bench/relay_load/Namespace.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "bench/relay_load/Text.h"

namespace relay_load {

namespace {

// The TCP send buffers of --netns: they grow to 256 KiB at most, as they
// would over a real path of modest bandwidth, where loopback lets them grow
// to 4 MiB. With loopback's, a server's writes to a slow client vanish into
// the kernel for many seconds before its own queue sees any of it.
const char* const kNetnsTcpWmem = "4096 16384 262144";

bool writeWholeFile(const char* path, const std::string& text, std::string& error) {
    std::ofstream out(path);
    out << text << "\n";
    out.flush();
    if (!out) error = format("cannot write \"%s\" to %s", text.c_str(), path);
    return static_cast<bool>(out);
}

std::string firstLineOf(const char* path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    // The kernel separates the figures with tabs.
    std::replace(line.begin(), line.end(), '\t', ' ');
    return line;
}

// A fresh namespace has a loopback interface, but down.
bool bringLoopbackUp(std::string& error) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = format("socket(AF_INET, SOCK_DGRAM): %s", std::strerror(errno));
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool done = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (done) {
        request.ifr_flags |= IFF_UP | IFF_RUNNING;
        done = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    if (!done) error = format("ioctl(SIOCSIFFLAGS, lo): %s", std::strerror(errno));
    ::close(fd);
    return done;
}

}  // namespace

bool enterPrivateNetwork(std::string& text, std::string& error) {
    if (::unshare(CLONE_NEWNET) != 0) {
        error = format("unshare(CLONE_NEWNET): %s (--netns needs root)", std::strerror(errno));
        return false;
    }
    // tcp_wmem belongs to the namespace of the process that writes it.
    if (!bringLoopbackUp(error) || !writeWholeFile("/proc/sys/net/ipv4/tcp_wmem", kNetnsTcpWmem, error)) {
        return false;
    }
    text = format("network: a fresh network namespace of its own with lo up; tcp_wmem %s, tcp_rmem %s",
                  firstLineOf("/proc/sys/net/ipv4/tcp_wmem").c_str(),
                  firstLineOf("/proc/sys/net/ipv4/tcp_rmem").c_str());
    return true;
}

}  // namespace relay_load
