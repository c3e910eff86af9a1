#pragma once

// For the Windows parts of this folder only.

#include <windows.h>

#include <string>

namespace platform {

// The program's paths are UTF-8; Windows' own are UTF-16. An empty result
// stands for text that is not valid UTF-8.
inline std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                             static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                          wide.data(), length);
    return wide;
}

}  // namespace platform
