#include "bench/relay_load/Namespace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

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

// The ends of the pair: the server's and the clients'.
const char* const kServerEnd = "relays0";
const char* const kClientEnd = "relayc0";
constexpr uint32_t kServerAddress = (10u << 24) | (201u << 16) | 1u;
constexpr int kPrefixLength = 16;
// The filter's bucket unless one is given: 10 ms of the rate, and two full
// frames at least.
constexpr double kBurstSeconds = 0.01;
constexpr double kMinBurstBytes = 3200;

// The first of these folders that holds the command; empty when none does.
std::string findCommand(const char* name) {
    for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        const std::string path = std::string(folder) + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

// Runs the command to its end, in the network namespace `ns` (-1: this
// process's). Returns false with `error` holding the command and what it
// printed when it fails.
bool runCommand(const std::vector<std::string>& words, int ns, std::string& error) {
    std::string line;
    for (const std::string& word : words) line += (line.empty() ? "" : " ") + word;
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
        error = format("pipe2: %s", std::strerror(errno));
        return false;
    }
    std::vector<char*> argv;
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = format("fork: %s", std::strerror(errno));
        ::close(output[0]);
        ::close(output[1]);
        return false;
    }
    if (pid == 0) {
        if (ns >= 0 && ::setns(ns, CLONE_NEWNET) != 0) ::_exit(126);
        ::dup2(output[1], 1);
        ::dup2(output[1], 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(output[1]);
    std::string printed;
    char buffer[512];
    for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0) printed.append(buffer, static_cast<std::size_t>(n));
        if (n < 0 && errno != EINTR) break;
    }
    ::close(output[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    while (!printed.empty() && (printed.back() == '\n' || printed.back() == ' ')) printed.pop_back();
    error = format("%s: %s", line.c_str(),
                   printed.empty() ? format("exit status %d", WIFEXITED(status) ? WEXITSTATUS(status) : -1).c_str()
                                   : printed.c_str());
    return false;
}

std::string addressText(uint32_t hostOrder) {
    in_addr address{};
    address.s_addr = htonl(hostOrder);
    return inet_ntoa(address);
}

// This thread's network namespace, kept open.
int currentNamespace(std::string& error) {
    const int fd = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd < 0) error = format("open(/proc/self/ns/net): %s", std::strerror(errno));
    return fd;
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

in_addr_t ShapedLink::serverAddress() { return htonl(kServerAddress); }

ShapedLink::~ShapedLink() {
    if (serverNs >= 0) ::close(serverNs);
}

bool ShapedLink::setUp(double rateBits, double queueMs, double burstBytes, std::string& text, std::string& error) {
    ip = findCommand("ip");
    tc = findCommand("tc");
    if (ip.empty() || tc.empty()) {
        error = "the ip and tc commands (iproute2) are needed";
        return false;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        error = format("unshare(CLONE_NEWNET): %s (--link needs root)", std::strerror(errno));
        return false;
    }
    const int clients = currentNamespace(error);
    if (clients < 0 || !bringLoopbackUp(error)) return false;
    if (::unshare(CLONE_NEWNET) != 0) {
        error = format("unshare(CLONE_NEWNET): %s", std::strerror(errno));
        return false;
    }
    serverNs = currentNamespace(error);
    // The server's listing host is a closed port of its own loopback.
    if (serverNs < 0 || !bringLoopbackUp(error)) return false;
    // A fresh namespace's TCP buffers are the kernel's defaults, not the
    // machine's settings.
    const std::string serverBuffers = format("tcp_wmem %s, tcp_rmem %s",
                                             firstLineOf("/proc/sys/net/ipv4/tcp_wmem").c_str(),
                                             firstLineOf("/proc/sys/net/ipv4/tcp_rmem").c_str());
    if (::setns(clients, CLONE_NEWNET) != 0) {
        error = format("setns(clients' namespace): %s", std::strerror(errno));
        return false;
    }
    ::close(clients);
    const long long rate = std::llround(rateBits);
    const long long burst =
        std::llround(burstBytes > 0 ? burstBytes : std::max(kMinBurstBytes, rateBits / 8 * kBurstSeconds));
    const std::string server = addressText(kServerAddress) + "/" + std::to_string(kPrefixLength);
    const std::string queue = format("%gms", queueMs);
    if (!runCommand({ip, "link", "add", kClientEnd, "type", "veth", "peer", "name", kServerEnd, "netns",
                     format("/proc/%d/fd/%d", static_cast<int>(::getpid()), serverNs)},
                    -1, error) ||
        !runCommand({ip, "addr", "add", server, "dev", kServerEnd}, serverNs, error) ||
        !runCommand({tc, "qdisc", "add", "dev", kServerEnd, "root", "tbf", "rate", std::to_string(rate) + "bit",
                     "burst", std::to_string(burst), "latency", queue},
                    serverNs, error) ||
        !runCommand({ip, "link", "set", kServerEnd, "up"}, serverNs, error) ||
        !runCommand({ip, "link", "set", kClientEnd, "up"}, -1, error)) {
        return false;
    }
    text = format("network: the server in a namespace of its own (%s), the clients in another, joined by a veth "
                  "pair; the server's end %s (%s) sends through tc tbf rate %lldbit burst %lld latency %s, the "
                  "clients' end %s takes their addresses",
                  serverBuffers.c_str(), kServerEnd, server.c_str(), rate, burst, queue.c_str(), kClientEnd);
    return true;
}

bool ShapedLink::addClientAddress(in_addr_t address, std::string& error) {
    return runCommand({ip, "addr", "add", addressText(ntohl(address)) + "/" + std::to_string(kPrefixLength), "dev",
                       kClientEnd},
                      -1, error);
}

bool ShapedLink::setDown(bool down, std::string& error) {
    return runCommand({ip, "link", "set", kClientEnd, down ? "down" : "up"}, -1, error);
}

}  // namespace relay_load
