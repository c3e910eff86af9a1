#include "platform/Console.h"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace platform {

namespace {

// Standard input is read by a thread of its own, and readLine only waits for
// what that thread hands over, so an interrupt is a flag and a wake-up and
// holds whatever the OS does with the read under way. The read itself cannot
// be relied on to end: Windows cancels a blocked ReadFile on a console or a
// pipe (CancelSynchronousIo), and so does Wine on its own consoles and
// pipes, but under Wine a Unix pipe given as standard input (as the tests'
// Linux parent gives it) is read with a blocking read() that nothing
// cancels: CancelSynchronousIo fails with ERROR_NOT_FOUND, CancelIoEx
// succeeds and the read goes on, PeekNamedPipe fails with ERROR_NOT_SUPPORTED
// and the handle is always signalled. The cancel is still tried, so that
// where it works the reader thread ends with the interrupt instead of at the
// end of input or of the process.

// What a reader thread and its ConsoleInput share. Each holds a reference,
// so it lives until both are done with it.
struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    LineBuffer pending;        // what was read past the last line handed out; guarded by mutex
    bool ended = false;        // the input ended or failed; guarded by mutex
    bool interrupted = false;  // guarded by mutex
};

struct ReaderStart {
    HANDLE input;  // the reader thread's own duplicate; it closes it
    std::shared_ptr<Shared> shared;
};

DWORD WINAPI readerMain(void* parameter) {
    const std::unique_ptr<ReaderStart> start(static_cast<ReaderStart*>(parameter));
    Shared& shared = *start->shared;
    char buffer[4096];
    for (;;) {
        DWORD got = 0;
        // A console gives 0 bytes for Ctrl+Z; a pipe whose writer has gone
        // fails with ERROR_BROKEN_PIPE. Both are the end of input, as is a
        // cancelled read.
        const bool ok = ::ReadFile(start->input, buffer, sizeof buffer, &got, nullptr) != 0;
        std::lock_guard<std::mutex> lock(shared.mutex);
        if (ok && got > 0) {
            shared.pending.append(buffer, got);
        } else {
            shared.ended = true;
            shared.pending.end();
        }
        shared.changed.notify_all();
        if (shared.ended || shared.interrupted) break;
    }
    ::CloseHandle(start->input);
    return 0;
}

class Win32ConsoleInput final : public ConsoleInput {
public:
    Win32ConsoleInput() {
        HANDLE process = ::GetCurrentProcess();
        HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
        HANDLE own = nullptr;
        // No standard input at all (NULL) or one that cannot be duplicated
        // reads as an input that has ended.
        if (input != nullptr && input != INVALID_HANDLE_VALUE &&
            ::DuplicateHandle(process, input, process, &own, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
            auto* start = new ReaderStart{own, shared_};
            thread_ = ::CreateThread(nullptr, 0, readerMain, start, 0, nullptr);
            if (thread_ == nullptr) {
                delete start;
                ::CloseHandle(own);
            }
        }
        if (thread_ == nullptr) shared_->ended = true;
    }

    // The reader thread may still be blocked in its read; it ends on its
    // own and frees what it shares.
    ~Win32ConsoleInput() override {
        interrupt();
        if (thread_ != nullptr) ::CloseHandle(thread_);
    }

    Win32ConsoleInput(const Win32ConsoleInput&) = delete;
    Win32ConsoleInput& operator=(const Win32ConsoleInput&) = delete;

    Result readLine(std::string& line) override {
        line.clear();
        std::unique_lock<std::mutex> lock(shared_->mutex);
        for (;;) {
            if (shared_->interrupted) return Result::Interrupted;
            switch (shared_->pending.takeLine(line)) {
                case LineBuffer::Take::Line:
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    return Result::Line;
                case LineBuffer::Take::CutLine:
                    // Its end, and the CR before it, were dropped with the rest.
                    return Result::CutLine;
                case LineBuffer::Take::Nothing:
                    break;
            }
            if (shared_->ended) return Result::End;
            shared_->changed.wait(lock);
        }
    }

    void interrupt() override {
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            shared_->interrupted = true;
        }
        shared_->changed.notify_all();
        // Fails harmlessly when no read is under way (the reader thread
        // then stops before its next one) or the thread has ended.
        if (thread_ != nullptr) ::CancelSynchronousIo(thread_);
    }

private:
    const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    HANDLE thread_ = nullptr;
};

std::atomic<bool> stopFlag{false};

// Runs on a thread that the system starts for the event. For Ctrl+C and
// Ctrl+Break, returning TRUE lets the process go on. For the closing of the
// console window, a log-off and a shut-down the system ends the process as
// soon as the handler returns, whatever it returns, or when its time-out
// (about five seconds) has passed. So the handler does not return: the main
// thread sees the flag, shuts down in order with the level's save and
// returns from main, whose exit ends this thread with the rest. A save that
// outlasts the time-out is cut short, and the previous level file stays
// whole, since saves replace it through AtomicFile. (The system reports a
// log-off or shut-down only to a program that has not loaded user32.dll;
// to the others they come as an end without warning.)
BOOL WINAPI onConsoleEvent(DWORD event) {
    stopFlag = true;
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
    ::Sleep(INFINITE);
    return TRUE;
}

}  // namespace

ConsoleInput& standardInput() {
    // Never destroyed: its reader thread may be in a read at exit.
    static ConsoleInput* const instance = new Win32ConsoleInput;
    return *instance;
}

std::unique_ptr<ConsoleInput> openStandardInput() { return std::make_unique<Win32ConsoleInput>(); }

void watchStopRequests() { ::SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

bool stopRequested() { return stopFlag; }

void requestStop() { stopFlag = true; }

}  // namespace platform
