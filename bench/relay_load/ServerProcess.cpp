/*
 * Launches the server binary for one benchmark run and reads process figures from /proc. start
 * makes a temporary directory and resolves the binary to an absolute path. It then picks a free
 * loopback port, writes server.properties there with the listing host aimed at the ClosedPort
 * bound when the object was built, forks and execs the server, and polls server.log until the
 * ready line shows. The pid, console pipe and directory are shared by the other methods: alive
 * reaps the child and keeps its exitStatus, stop types "stop" and falls back to SIGKILL, and the
 * destructor kills whatever still runs.
 */
#include "bench/relay_load/ServerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench/relay_load/Clock.h"
#include "bench/relay_load/Text.h"

namespace relay_load {

namespace {

// start counts the server as ready once this text appears anywhere in the log, even if the process
// exits afterwards.
const char* const kReadyLine = "Input 'stop' to stop...";
// When a server that has already exited left this text in its log, start takes it that the chosen
// port was taken and tries again on a fresh one.
const char* const kPortLostLine = "Failed to start network!";
// Five seconds in nanoseconds: how long stop waits after writing "stop" before it kills the
// process.
constexpr int64_t kStopGraceNs = 5'000'000'000;

// A socket bound to a port of 127.0.0.1 that the system picked, and that
// port; -1 for both when that fails.
int bindLoopback(int& port) {
    port = -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays 0 from the value-initialisation, so bind lets the kernel choose the port;
    // getsockname then reads back which one it chose.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
        return fd;
    }
    // A socket that was made but could not be bound or queried is closed here so it does not leak;
    // port is still -1 from the first line.
    if (fd >= 0) ::close(fd);
    return -1;
}

// A port on 127.0.0.1 that was free a moment ago.
int freePort() {
    int port;
    const int fd = bindLoopback(port);
    // The socket is closed at once, so the port is only known to be free at that moment; start
    // copes with another process taking it by retrying.
    if (fd >= 0) ::close(fd);
    return port;
}

// Reads the whole file on every call, and start calls it every 20 ms; a missing or unreadable file
// gives an empty string and so false.
bool fileContains(const std::string& path, const char* text) {
    std::ifstream in(path, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find(text) != std::string::npos;
}

}  // namespace

// The socket stays bound but never listens, so connections to this port are refused until the
// destructor closes it.
ClosedPort::ClosedPort() { fd = bindLoopback(port); }

ClosedPort::~ClosedPort() {
    if (fd >= 0) ::close(fd);
}

// pid above 0 means a child that was started and not yet reaped; waitpid after SIGKILL collects it
// so no zombie is left.
ServerProcess::~ServerProcess() {
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    if (console >= 0) ::close(console);
}

bool ServerProcess::start(const Options& options, double readyTimeoutSeconds, std::string& error) {
    // mkdtemp overwrites the XXXXXX in place, so after success pattern holds the path of the
    // directory it created.
    char pattern[] = "/tmp/relay-load-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        error = format("mkdtemp(%s): %s", pattern, std::strerror(errno));
        return false;
    }
    directory = pattern;
    logPath = directory + "/server.log";
    // The server runs in its own directory, so a relative path would no
    // longer lead to it.
    std::error_code ignored;
    // The error code is ignored: if absolute fails, the path is empty and the access check below
    // reports the failure with errno.
    binary = std::filesystem::absolute(options.server, ignored).string();
    if (::access(binary.c_str(), X_OK) != 0) {
        error = format("%s: %s", binary.c_str(), std::strerror(errno));
        return false;
    }
    // closedPort was bound when this object was built; without its port the listing-host property
    // cannot be written, so start fails before anything is launched.
    if (closedPort.port < 0) {
        error = "no closed loopback port for the listing host";
        return false;
    }
    // Each of the at most three attempts gets a new port, new properties and, through launch, a
    // truncated log.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port = freePort();
        if (port < 0) {
            error = format("no free loopback port: %s", std::strerror(errno));
            return false;
        }
        if (!writeProperties(options, error) || !launch(options, error)) return false;
        // Seconds become nanoseconds, so a timeout of 2.5 gives a deadline 2,500,000,000 ns from
        // now.
        const int64_t deadline = nowNs() + static_cast<int64_t>(readyTimeoutSeconds * 1e9);
        while (nowNs() < deadline) {
            if (fileContains(logPath, kReadyLine)) return true;
            int status = 0;
            // WNOHANG returns the pid only once the child has ended; pid is then set to 0 to mark
            // it reaped, and its status is not kept here.
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = 0;
                break;
            }
            sleepNs(20'000'000);
        }
        // Only an exited server whose log shows the port-lost line is retried; a server that timed
        // out keeps its pid, so the destructor still kills it.
        if (pid == 0 && fileContains(logPath, kPortLostLine)) continue;
        error = pid == 0 ? "the server exited before it was ready" : "the server did not get ready in time";
        return false;
    }
    // Reached only after three attempts each ended in a port-lost exit.
    error = "the server lost its port three times";
    return false;
}

// waitpid with WNOHANG returns 0 while the child runs; when it returns the pid, the status is kept
// and pid becomes 0, so later calls return false without waiting again.
bool ServerProcess::alive() {
    if (pid <= 0) return false;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = 0;
        exitStatus = status;
        return false;
    }
    return true;
}

std::string ServerProcess::stop() {
    if (!alive()) return "had already exited";
    const int64_t asked = nowNs();
    const char line[] = "stop\n";
    // When the write fails it returns at once; pid stays set, so the process is still killed by
    // the destructor.
    if (::write(console, line, sizeof line - 1) < 0) return "console not writable: killed";
    while (nowNs() - asked < kStopGraceNs) {
        // Polls every 20 ms; an exit seen 1.23 s after the write reads "exited 1.2 s after
        // "stop"".
        if (!alive()) return format("exited %.1f s after \"stop\"", (nowNs() - asked) / 1e9);
        sleepNs(20'000'000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = 0;
    // kStopGraceNs / 1e9 is 5, so the text reads "still running 5 s after "stop": killed".
    return format("still running %.0f s after \"stop\": killed", kStopGraceNs / 1e9);
}

void ServerProcess::removeDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
}

// The defaults come first, and each entry of options.properties replaces a default with the same
// key in place or is appended; an option "max-players=16" turns the 128 into 16 without moving the
// line.
bool ServerProcess::writeProperties(const Options& options, std::string& error) {
    // Three clients share each source address; the limit leaves room.
    std::vector<std::pair<std::string, std::string>> lines = {
        {"port", std::to_string(port)},
        {"listing-host", "127.0.0.1:" + std::to_string(closedPort.port)},
        {"verify-names", "false"},
        {"max-players", "128"},
        {"max-connections", std::to_string(kClientsPerAddress * 4)},
    };
    for (const auto& property : options.properties) {
        auto same = std::find_if(lines.begin(), lines.end(),
                                 [&](const auto& line) { return line.first == property.first; });
        if (same == lines.end()) {
            lines.push_back(property);
        } else {
            same->second = property.second;
        }
    }
    // If the file cannot be opened, out is already failed, the loop writes nothing and the check
    // below sets error.
    std::ofstream out(directory + "/server.properties");
    for (const auto& [key, value] : lines) out << key << "=" << value << "\n";
    if (!out) error = "cannot write " + directory + "/server.properties";
    return static_cast<bool>(out);
}

bool ServerProcess::launch(const Options& options, std::string& error) {
    // start may call launch again on a retry, so the console pipe from the previous attempt is
    // closed first.
    if (console >= 0) ::close(console);
    int pipeFds[2];
    // Both pipe ends are close-on-exec; the read end reaches the server only as descriptor 0,
    // since dup2 clears that flag on the copy it makes.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        error = format("pipe2: %s", std::strerror(errno));
        return false;
    }
    // O_TRUNC empties the log on each attempt, so fileContains cannot find a ready or port-lost
    // line left by an earlier attempt.
    const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (logFd < 0) {
        error = format("open(%s): %s", logPath.c_str(), std::strerror(errno));
        return false;
    }
    cpu_set_t cpus;
    // The CPU list is parsed before fork; an empty list or one parseCpuList rejects leaves the
    // server unpinned.
    const bool pin = !options.serverCpus.empty() && parseCpuList(options.serverCpus, cpus);
    // Taken before fork so the child can compare it with getppid below.
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid < 0) {
        error = format("fork: %s", std::strerror(errno));
        return false;
    }
    if (pid == 0) {
        // A benchmark that dies takes its server with it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died between fork and prctl, the death signal would never arrive; a
        // changed parent pid shows this and the child exits.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(pipeFds[0], 0);
        ::dup2(logFd, 1);
        ::dup2(logFd, 2);
        // Each failed setup step exits with its own code: 126 for affinity, 124 for the namespace,
        // 125 for chdir and 127 for exec or a lost parent.
        if (pin && ::sched_setaffinity(0, sizeof cpus, &cpus) != 0) ::_exit(126);
        // setns comes before exec, so the server's sockets are made in that network namespace.
        if (networkNamespace >= 0 && ::setns(networkNamespace, CLONE_NEWNET) != 0) ::_exit(124);
        // The server runs in the temporary directory, so it finds server.properties there and
        // writes its files there; binary is absolute for this reason.
        if (::chdir(directory.c_str()) != 0) ::_exit(125);
        ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFds[0]);
    ::close(logFd);
    // The parent keeps only the write end, where stop types its command.
    console = pipeFds[1];
    return true;
}

// Fields 14 and 15 of /proc/<pid>/stat are user and system time in clock ticks; 250 plus 50 ticks
// at 100 ticks per second gives 3.0 s.
double processCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces; the fields count from
    // after its closing parenthesis, where the state (field 3) comes first.
    const std::size_t close = text.rfind(')');
    // A missing or unreadable stat file gives empty text with no ')', and so -1.
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    long long utime = -1, stime = -1;
    // Counting starts at 3 because the first token after ')' is the state, and the loop stops
    // after field 15.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) utime = std::atoll(field.c_str());
        if (number == 15) stime = std::atoll(field.c_str());
    }
    if (utime < 0 || stime < 0) return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The key is matched as a line prefix and the number is read right after it: for key "VmRSS:", the
// line "VmRSS:   12345 kB" gives 12345, because atol skips the blanks and stops at " kB".
long statusKib(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::size_t keyLength = std::strlen(key);
    while (std::getline(in, line)) {
        if (line.compare(0, keyLength, key) == 0) return std::atol(line.c_str() + keyLength);
    }
    return -1;
}

// Takes the first three fields of /proc/loadavg; an unreadable file yields just the two separating
// blanks.
std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// file_size with an error code does not throw; the error is checked instead of the returned size,
// so a missing file or an empty path gives -1.
long long fileBytes(const std::string& path) {
    std::error_code error;
    const auto size = path.empty() ? 0 : std::filesystem::file_size(path, error);
    return path.empty() || error ? -1 : static_cast<long long>(size);
}

}  // namespace relay_load
