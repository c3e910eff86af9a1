#pragma once

#include <sys/types.h>

#include <string>

#include "bench/relay_load/Options.h"

namespace relay_load {

// A loopback port that refuses every connection for as long as the socket
// stays open: bound, never listening. The listing host points here, so the
// server's heartbeat never leaves the machine.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    int port = -1;  // -1 when no port could be bound

private:
    int fd = -1;
};

// The server binary running in a temporary directory of its own, with its
// standard input on a pipe (for "stop") and its output in server.log there.
// Main thread only; killed, if still running, when destroyed.
class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Prepares the directory and starts the binary until it says it is ready;
    // retries on a fresh port when another process took the chosen one first.
    // Returns false with `error` set otherwise (the server is then gone).
    bool start(const Options& options, double readyTimeoutSeconds, std::string& error);

    // Whether the process still runs; notes its exit status when it has
    // ended.
    bool alive();

    // Types "stop" at the console and waits a few seconds for the process to
    // end; kills it otherwise. Says which.
    std::string stop();

    void removeDirectory();

    // The network namespace the server runs in (an open namespace file);
    // -1: the benchmark's. Set before start().
    int networkNamespace = -1;
    pid_t pid = 0;
    int port = 0;
    int exitStatus = 0;
    std::string directory;
    std::string logPath;

private:
    bool writeProperties(const Options& options, std::string& error);
    bool launch(const Options& options, std::string& error);

    ClosedPort closedPort;
    std::string binary;
    int console = -1;
};

// Figures of a process from /proc.
// User plus system time of the whole process in seconds; negative when it
// cannot be read.
double processCpuSeconds(pid_t pid);
// A "Vm...:" line of /proc/<pid>/status in KiB; -1 when missing.
long statusKib(pid_t pid, const char* key);
std::string loadAverage();
// The size of a file in bytes; -1 when there is none.
long long fileBytes(const std::string& path);

}  // namespace relay_load
