#include "platform/StandardStream.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace platform {

std::size_t writeStandardStream(StandardStream stream, const char* data, std::size_t size) {
    const int fd = stream == StandardStream::Output ? STDOUT_FILENO : STDERR_FILENO;
    for (;;) {
        const ssize_t written = ::write(fd, data, size);
        if (written > 0) return static_cast<std::size_t>(written);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking stream that is full: wait for room as a
            // blocking one would. A hang-up or an error shows in the next
            // write.
            pollfd item = {fd, POLLOUT, 0};
            ::poll(&item, 1, -1);
            continue;
        }
        return 0;
    }
}

}  // namespace platform
