/*
 * Makes the reading end of an anonymous pipe the process's standard input handle; destruction
 * restores the handle read at construction and closes the reader.
 */
#include "tests/support/StandardInputPipe.h"

#include <windows.h>

#include <climits>

namespace {

HANDLE handleOf(std::uintptr_t value) { return reinterpret_cast<HANDLE>(value); }
std::uintptr_t valueOf(HANDLE handle) { return reinterpret_cast<std::uintptr_t>(handle); }

}  // namespace

// previous_ is read before the pipe is made, so it holds the old handle even when construction
// fails.
StandardInputPipe::StandardInputPipe()
    : writer_(valueOf(INVALID_HANDLE_VALUE)), previous_(valueOf(::GetStdHandle(STD_INPUT_HANDLE))) {
    HANDLE reader = nullptr;
    HANDLE writer = nullptr;
    if (!::CreatePipe(&reader, &writer, nullptr, 0)) return;
    if (!::SetStdHandle(STD_INPUT_HANDLE, reader)) {
        ::CloseHandle(reader);
        ::CloseHandle(writer);
        return;
    }
    writer_ = valueOf(writer);
    active_ = true;
}

StandardInputPipe::~StandardInputPipe() {
    closeWriter();
    if (!active_) return;
    HANDLE reader = ::GetStdHandle(STD_INPUT_HANDLE);
    ::SetStdHandle(STD_INPUT_HANDLE, handleOf(previous_));
    ::CloseHandle(reader);
}

bool StandardInputPipe::write(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const std::size_t left = text.size() - done;
        DWORD written = 0;
        // Each WriteFile call is capped at INT_MAX bytes so the count fits a DWORD; a call that
        // writes nothing counts as a failure.
        if (!::WriteFile(handleOf(writer_), text.data() + done, left > INT_MAX ? INT_MAX : static_cast<DWORD>(left),
                         &written, nullptr) ||
            written == 0) {
            return false;
        }
        done += written;
    }
    return true;
}

void StandardInputPipe::closeWriter() {
    if (handleOf(writer_) != INVALID_HANDLE_VALUE) ::CloseHandle(handleOf(writer_));
    writer_ = valueOf(INVALID_HANDLE_VALUE);
}
