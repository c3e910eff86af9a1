/*
 * Builds a UTF-16 command line from the UTF-8 program and arguments, each quoted by appendQuoted,
 * and starts it with CreateProcessW without inherited handles. It then waits with no time limit
 * and returns the exit code, or -1 if the wait or the query fails.
 */
#include "tests/support/RunProgram.h"

#include <windows.h>

namespace {

// A first call with no buffer yields the length in UTF-16 units; the second fills a string of that
// length.
std::wstring widen(const std::string& text) {
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

// One argument as the C runtime's parser of the command line reads it back:
// in quotes, with backslashes doubled only where a quote follows them.
void appendQuoted(std::wstring& line, const std::wstring& argument) {
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Example: backslash then quote becomes three backslashes and a quote; backslashes before
        // any other character stay as they are.
        line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    // Trailing backslashes are doubled so that the closing quote is not read as escaped.
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

}  // namespace

int runProgram(const std::string& program, const std::vector<std::string>& arguments) {
    const std::wstring path = widen(program);
    std::wstring line;
    appendQuoted(line, path);
    for (const std::string& argument : arguments) {
        line += L' ';
        appendQuoted(line, widen(argument));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process)) {
        return -1;
    }
    ::CloseHandle(process.hThread);
    DWORD status = 0;
    const bool waited = ::WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                        ::GetExitCodeProcess(process.hProcess, &status);
    ::CloseHandle(process.hProcess);
    return waited ? static_cast<int>(status) : -1;
}
