#include "platform/Console.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace platform {

namespace {

class PosixConsoleInput final : public ConsoleInput {
public:
    PosixConsoleInput() : input(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)) {
        if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) wakePipe[0] = wakePipe[1] = -1;
        // No standard input reads as one that has ended.
        if (input < 0) ended = true;
    }

    ~PosixConsoleInput() override {
        for (int fd : {input, wakePipe[0], wakePipe[1]})
            if (fd >= 0) ::close(fd);
    }

    PosixConsoleInput(const PosixConsoleInput&) = delete;
    PosixConsoleInput& operator=(const PosixConsoleInput&) = delete;

    Result readLine(std::string& line) override {
        line.clear();
        for (;;) {
            // Lines already read wait too: after an interrupt nothing more
            // is handed out.
            if (interrupted) return Result::Interrupted;
            switch (pending.takeLine(line)) {
                case LineBuffer::Take::Line:
                    return Result::Line;
                case LineBuffer::Take::CutLine:
                    return Result::CutLine;
                case LineBuffer::Take::Nothing:
                    break;
            }
            if (ended) return Result::End;
            // Standard input and the interrupt pipe are waited on together,
            // so an interrupt ends a wait under way.
            pollfd fds[2] = {{wakePipe[0], POLLIN, 0}, {input, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                endInput();
                continue;
            }
            if (fds[0].revents != 0) return Result::Interrupted;
            if ((fds[1].revents & POLLNVAL) != 0) {
                endInput();
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(input, buffer, sizeof buffer);
            if (n > 0) {
                pending.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                endInput();
            }
        }
    }

    void interrupt() override {
        interrupted = true;
        const char byte = 0;
        // A full pipe already holds an interrupt; nothing is lost.
        [[maybe_unused]] ssize_t written = ::write(wakePipe[1], &byte, 1);
    }

private:
    void endInput() {
        ended = true;
        pending.end();
    }

    const int input;  // a duplicate of standard input, read by this reader alone
    int wakePipe[2] = {-1, -1};
    LineBuffer pending;  // what was read past the last line handed out
    bool ended = false;
    std::atomic<bool> interrupted{false};
};

// Lock-free, so the signal handler may set it; atomic, since the console
// thread sets it too ("stop").
std::atomic<bool> stopFlag{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void onStopSignal(int) { stopFlag = true; }

}  // namespace

ConsoleInput& standardInput() {
    static PosixConsoleInput instance;
    return instance;
}

std::unique_ptr<ConsoleInput> openStandardInput() { return std::make_unique<PosixConsoleInput>(); }

void watchStopRequests() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // Restarted calls: every other thread carries on as if nothing happened,
    // and the main thread acts on the flag within its next pass.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    // A reader of standard output or standard error that goes away (a
    // closed pipe, a log collector that died) must not end the server
    // before it has saved: the write fails instead, and the logger drops
    // the line. The sockets never raise the signal anyway.
    ::signal(SIGPIPE, SIG_IGN);
}

bool stopRequested() { return stopFlag; }

void requestStop() { stopFlag = true; }

}  // namespace platform
