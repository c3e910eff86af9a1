#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The header of a server binary frame for a payload of each size at the
// edges of the three length forms: always the shortest form that fits.
struct BinaryFrameHeader {
    std::size_t size;
    Bytes header;
};
inline const BinaryFrameHeader kBinaryFrameHeaders[] = {
    {0, {0x82, 0x00}},
    {125, {0x82, 125}},
    {126, {0x82, 0x7E, 0x00, 0x7E}},
    {65535, {0x82, 0x7E, 0xFF, 0xFF}},
    {65536, {0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}},
};

// A blocking loopback client that speaks raw bytes, for checking the
// transport byte for byte. Reads give up after five seconds so a fault
// fails the test instead of hanging it.
class TestClient {
public:
    // Connects to 127.0.0.1:port from the given loopback source address.
    explicit TestClient(int port, const char* source = "127.0.0.1", int receiveBuffer = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) ADD_FAILURE() << "bind " << source;
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
            ADD_FAILURE() << "connect: " << std::strerror(errno);
        timeval timeout{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~TestClient() { close(); }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Closes with a reset instead of an orderly end.
    void reset() {
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close();
    }

    void send(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                ADD_FAILURE() << "client send: " << std::strerror(errno);
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    void send(const std::string& text) { send(bytesOf(text)); }

    // True when a read would not block (data or end of stream waiting).
    bool readable() {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

    // Exactly n bytes, or fewer when the stream ended or the time ran out.
    Bytes read(std::size_t n) {
        Bytes out(n);
        std::size_t done = 0;
        while (done < n) {
            ssize_t got = ::recv(fd, out.data() + done, n - done, 0);
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
        out.resize(done);
        return out;
    }

    // Everything until the server closes the connection.
    Bytes readToEnd() {
        Bytes out;
        uint8_t chunk[4096];
        for (;;) {
            ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) {
                if (got < 0 && errno != ECONNRESET) ADD_FAILURE() << "no end of stream: " << std::strerror(errno);
                break;
            }
            out.insert(out.end(), chunk, chunk + got);
        }
        return out;
    }

    // One server frame (never masked): first byte and payload.
    bool readFrame(uint8_t& first, Bytes& payload) {
        Bytes head = read(2);
        if (head.size() != 2) return false;
        first = head[0];
        uint64_t length = head[1] & 0x7F;
        if (length == 126) {
            Bytes ext = read(2);
            if (ext.size() != 2) return false;
            length = (ext[0] << 8) | ext[1];
        } else if (length == 127) {
            Bytes ext = read(8);
            if (ext.size() != 8) return false;
            length = 0;
            for (uint8_t b : ext) length = (length << 8) | b;
        }
        payload = read(static_cast<std::size_t>(length));
        return payload.size() == length;
    }

    static std::string request(const std::string& key = "dGhlIHNhbXBsZSBub25jZQ==") {
        return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    }

    // A client frame, masked as clients do unless told otherwise. lengthForm
    // 7, 16 or 64 forces that length field; 0 picks the shortest that fits.
    static Bytes frame(uint8_t first, const Bytes& payload, bool masked = true, int lengthForm = 0) {
        Bytes out{first};
        const uint8_t maskBit = masked ? 0x80 : 0;
        const std::size_t n = payload.size();
        const int form = lengthForm ? lengthForm : (n <= 125 ? 7 : n <= 65535 ? 16 : 64);
        if (form == 7) {
            out.push_back(static_cast<uint8_t>(maskBit | n));
        } else if (form == 16) {
            out.push_back(maskBit | 126);
            out.push_back(static_cast<uint8_t>(n >> 8));
            out.push_back(static_cast<uint8_t>(n));
        } else {
            out.push_back(maskBit | 127);
            for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(uint64_t{n} >> (8 * i)));
        }
        const uint8_t key[4] = {0xA1, 0x5C, 0x07, 0xE3};
        if (masked) out.insert(out.end(), key, key + 4);
        for (std::size_t i = 0; i < n; ++i) out.push_back(masked ? payload[i] ^ key[i % 4] : payload[i]);
        return out;
    }

    int fd = -1;
};
