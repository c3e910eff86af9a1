#pragma once

#include "tests/support/LoopbackClient.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The parts one after another.
inline Bytes concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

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
// transport byte for byte: a LoopbackClient whose failures fail the test.
// Reads give up after five seconds so a fault fails the test instead of
// hanging it.
class TestClient {
public:
    // Connects to 127.0.0.1:port from the given loopback source address.
    explicit TestClient(int port, const char* source = "127.0.0.1", int receiveBuffer = 0)
        : socket_(port, source, receiveBuffer) {
        if (!socket_.connected()) ADD_FAILURE() << "client from " << source << ": " << socket_.error();
    }

    void close() { socket_.close(); }
    // Closes with a reset instead of an orderly end.
    void reset() { socket_.reset(); }

    void send(const Bytes& bytes) {
        if (!trySend(bytes)) ADD_FAILURE() << "client " << socket_.error();
    }
    void send(const std::string& text) { send(bytesOf(text)); }
    // All the bytes, or false at the first failure without failing the test:
    // for a sender that the server may cut off.
    bool trySend(const Bytes& bytes) { return socket_.send(bytes.data(), bytes.size()); }

    // True when a read would not block (data or end of stream waiting).
    bool readable() { return socket_.readable(); }
    // The latest read found the connection reset by the peer.
    bool resetByPeer() { return socket_.resetByPeer(); }

    // Exactly n bytes, or fewer when the stream ended or the time ran out.
    Bytes read(std::size_t n) { return bytesOf(socket_.read(n)); }

    // Up to capacity bytes of what has arrived, without waiting: how many,
    // 0 at the end of the stream, -1 when nothing is there or on an error.
    long receiveNow(uint8_t* buffer, std::size_t capacity) {
        return socket_.readable() ? socket_.receive(buffer, capacity) : -1;
    }

    // Everything until the server closes the connection.
    Bytes readToEnd() {
        Bytes out;
        uint8_t chunk[4096];
        for (;;) {
            const long got = socket_.receive(chunk, sizeof chunk);
            if (got <= 0) {
                if (got < 0 && !socket_.resetByPeer()) ADD_FAILURE() << "no end of stream: " << socket_.error();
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

private:
    LoopbackClient socket_;
};
