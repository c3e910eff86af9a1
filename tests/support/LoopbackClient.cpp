/*
 * Loops because receive may return fewer bytes than asked, and cuts the string to what arrived on
 * end of stream or failure.
 */
#include "tests/support/LoopbackClient.h"

std::string LoopbackClient::read(std::size_t n) {
    std::string out(n, '\0');
    std::size_t done = 0;
    while (done < n) {
        long got = receive(out.data() + done, n - done);
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    out.resize(done);
    return out;
}
