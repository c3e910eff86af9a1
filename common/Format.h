#pragma once

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

// A printf-like formatter that checks each argument's type against its
// directive at run time. Directives: "%s" (std::string or const char*), "%i"
// (any integer, in decimal), "%f" (floating point, written as printf's "%f"
// writes it) and "%%" (one "%", no argument). "%" followed by any other
// character, or ending the text, is copied unchanged and uses up its
// argument without writing it.
//
// Throws std::runtime_error, discarding the output, with the text
//   "format: %i requires integral type",
//   "format: %s requires string type (std::string or const char*)",
//   "format: %f requires floating point type",
//   "format: not enough arguments" (a directive after the last argument), or
//   "format: too many arguments" (two or more arguments left at the end).
// A single argument left at the end is ignored.
//
// Touches no shared state; any thread may call it.

namespace detail {

template <typename T>
inline constexpr bool kIsText =
    std::is_same_v<T, std::string> || std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

// Copies literal text from pos up to the next directive. Returns the
// position of that directive's "%", or text.size() when none is left.
inline std::uint64_t format_copy(std::ostringstream& out, const std::string& text, std::uint64_t pos) {
    while (pos < text.size()) {
        if (text[pos] != '%') {
            out << text[pos];
            ++pos;
        } else if (pos + 1 < text.size() && text[pos + 1] == '%') {
            out << '%';
            pos += 2;
        } else {
            return pos;
        }
    }
    return pos;
}

// No argument left: the rest of the text may hold no directive.
inline void format_parse(std::ostringstream& out, const std::string& text, std::uint64_t pos) {
    if (format_copy(out, text, pos) < text.size()) {
        throw std::runtime_error("format: not enough arguments");
    }
}

// One step: copies text up to the next directive, writes arg for it and
// hands the advanced position and the remaining arguments to the next step.
template <typename T, typename... Rest>
void format_parse(std::ostringstream& out, const std::string& text, std::uint64_t pos, const T& arg,
                  const Rest&... rest) {
    using Arg = std::decay_t<T>;
    pos = format_copy(out, text, pos);
    if (pos >= text.size()) {
        if (sizeof...(Rest) >= 1) throw std::runtime_error("format: too many arguments");
        return;
    }
    // A "%" that ends the text has no letter; a zero byte after a "%" is an
    // ordinary letter of a text that holds one.
    const bool hasLetter = pos + 1 < text.size();
    const char directive = hasLetter ? text[pos + 1] : '\0';
    if (directive == 'i') {
        if constexpr (std::is_integral_v<Arg> && !std::is_same_v<Arg, bool>) {
            // std::to_string ignores the stream's locale, so no digit grouping.
            if constexpr (std::is_signed_v<Arg>) {
                out << std::to_string(static_cast<long long>(arg));
            } else {
                out << std::to_string(static_cast<unsigned long long>(arg));
            }
        } else {
            throw std::runtime_error("format: %i requires integral type");
        }
    } else if (directive == 's') {
        if constexpr (std::is_same_v<Arg, std::string>) {
            out << arg;
        } else if constexpr (kIsText<Arg>) {
            const char* chars = arg;
            // A null pointer is written as the empty text rather than crash.
            if (chars != nullptr) out << chars;
        } else {
            throw std::runtime_error("format: %s requires string type (std::string or const char*)");
        }
    } else if (directive == 'f') {
        if constexpr (std::is_floating_point_v<Arg>) {
            double value = static_cast<double>(arg);
            int size = std::snprintf(nullptr, 0, "%f", value);
            std::string written(static_cast<std::size_t>(size) + 1, '\0');
            std::snprintf(written.data(), written.size(), "%f", value);
            written.resize(static_cast<std::size_t>(size));
            out << written;
        } else {
            throw std::runtime_error("format: %f requires floating point type");
        }
    } else {
        out << '%';
        if (hasLetter) out << directive;
    }
    pos = hasLetter ? pos + 2 : text.size();
    format_parse(out, text, pos, rest...);
}

}  // namespace detail

// Returns text with its directives filled from args, in order (see above).
template <typename First, typename... Rest>
std::string format(const std::string& text, const First& first, const Rest&... rest) {
    std::ostringstream out;
    detail::format_parse(out, text, 0, first, rest...);
    return out.str();
}
