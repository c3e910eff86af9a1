/*
 * Checks the WebSocket helpers against fixed expected bytes. It covers the handshake accept key
 * and the SHA-1 block transform beneath it, upgradeStep's search for the key header, and its
 * request size limit. It also covers decodeFrame over every length form, the mask, opcode and fin
 * bits and oversize lengths, and the binary, close and pong encoders. Client frames come from
 * TestClient::frame and expected headers from kBinaryFrameHeaders, so encoder and decoder are each
 * checked against code outside WebSocketUtils. The hex helper only formats failure messages.
 */
#include "network/WebSocketUtils.h"

#include "tests/network/TestClient.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Two lowercase hex digits and a blank for each byte: {0x0A, 0xFF} gives "0a ff ". Used only to
// show the first bytes of a frame in a failure message.
std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
        out += ' ';
    }
    return out;
}

TEST(AcceptKeyTest, MatchesIndependentSha1AndBase64) {
    // Expected values come from a separate SHA-1 and Base64; the key lengths
    // put the padded message at one, two and three 64-byte blocks, on both
    // sides of the 55/56-byte boundary where the length spills into a new block.
    // The last two are nonces a client could send (bytes 0 to 15, sixteen
    // 0xFF bytes): with them the expected values use every one of the 64
    // Base64 symbols, so a wrong symbol anywhere in the alphabet shows here.
    static const struct {
        std::string key;
        const char* accept;
    } cases[] = {
        {"dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
        {"", "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w="},
        {"key  ", "vTfdRHjaaJIHuRyYwyk+N8RwVY4="},
        {std::string(19, 'k'), "tWclcP21hrR+xgjYVswtQRW71GQ="},
        {std::string(20, 'k'), "tSsjsIAvEVIQ+IC5K8+T/OkG8nU="},
        {std::string(28, 'k'), "x9bmfLYIxLMaaT5h0sFuRlAhhb8="},
        {"abcdefghijklmnopqrstu", "8B85jZmlJzAgCQ83Zr83xHM255A="},
        {std::string(100, 'x'), "DJTE+uYDnPxiT+W6VvIG/iPUxv8="},
        {"AAECAwQFBgcICQoLDA0ODw==", "Bz3qJYTGdOe8gUSpLosEdiLKDrk="},
        {"/////////////////////w==", "XXpj4jYzLM2yUE0C7TIgMwTQh2g="},
    };
    std::set<char> symbols;
    // Only the first 27 characters are taken because the 28th is always the '=' pad checked below.
    for (const auto& c : cases) symbols.insert(c.accept, c.accept + 27);
    ASSERT_EQ(symbols.size(), 64u) << "the table no longer uses the whole alphabet";
    for (const auto& c : cases) {
        std::string accept = WebSocketUtils::generateAcceptKey(c.key);
        EXPECT_EQ(accept, c.accept) << "key \"" << c.key << "\"";
        // A 20-byte SHA-1 digest is six 3-byte groups plus 2 bytes. In Base64 that is 24
        // characters plus 4 more, the last of which is a single '=' pad, so 28 in all.
        EXPECT_EQ(accept.size(), 28u);
        EXPECT_EQ(accept.back(), '=');
    }
}

TEST(AcceptKeyTest, TransformOfOnePaddedBlockGivesTheAbcDigest) {
    // One padded block for "abc": the three bytes, the 0x80 end marker, zeros, then the big-endian
    // bit length. 3 bytes times 8 is 24, which fits in the last byte alone.
    uint8_t block[64] = {'a', 'b', 'c', 0x80};
    block[63] = 24;  // the message length in bits
    // The standard SHA-1 starting state. Because the message fits one block, a single transform
    // leaves the final digest in state.
    uint32_t state[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    WebSocketUtils::sha1_transform(state, block);
    const uint32_t expected[5] = {0xa9993e36u, 0x4706816au, 0xba3e2571u, 0x7850c26cu, 0x9cd0d89du};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(state[i], expected[i]) << "word " << i;
}

TEST(UpgradeStepTest, FindsTheKeyOnlyAsAHeaderNameAtTheStartOfAHeaderLine) {
    const std::string sample = "dGhlIHNhbXBsZSBub25jZQ==";
    const std::string sampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
    const std::string line = "GET / HTTP/1.1\r\n";
    static const struct {
        const char* name;
        std::string request;
        bool answered;
        std::string accept;  // when answered
        std::string left;    // bytes left in the buffer
    } cases[] = {
        {"complete", line + "Sec-WebSocket-Key: " + sample + "\r\n\r\n", true, sampleAccept, ""},
        {"no blank line yet", line + "Sec-WebSocket-Key: " + sample + "\r\n", false, "", ""},
        {"lower case", line + "sec-websocket-key: " + sample + "\r\n\r\n", true, sampleAccept, ""},
        {"upper case", line + "SEC-WEBSOCKET-KEY: " + sample + "\r\n\r\n", true, sampleAccept, ""},
        {"no blank after the colon", line + "Sec-WebSocket-Key:" + sample + "\r\n\r\n", true, sampleAccept, ""},
        {"upper case, no blank", line + "SEC-WEBSOCKET-KEY:" + sample + "\r\n\r\n", true, sampleAccept, ""},
        {"blanks and tabs around the value", line + "Sec-WebSocket-Key: \t  " + sample + " \t \r\n\r\n", true,
         sampleAccept, ""},
        {"blanks inside the value stay", line + "Sec-WebSocket-Key:  a b  \r\n\r\n", true, "Et5/2AfksifLEzInnmPgdIZddsM=",
         ""},
        {"empty value", line + "Sec-WebSocket-Key:  \r\n\r\n", true, "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w=", ""},
        {"among other headers", line + "Host: x\r\nSec-WebSocket-Key: key\r\nUpgrade: websocket\r\n\r\n", true,
         "3zK22MhUhryr5kF4G6IwUR0kqa4=", ""},
        {"the first of two counts", line + "Sec-WebSocket-Key: key\r\nSec-WebSocket-Key: " + sample + "\r\n\r\n",
         true, "3zK22MhUhryr5kF4G6IwUR0kqa4=", ""},
        {"bytes after the request stay", "X\r\nSec-WebSocket-Key: " + sample + "\r\n\r\n\x82\x01\x05", true,
         sampleAccept, "\x82\x01\x05"},
        {"no key at all", line + "Host: x\r\n\r\n", false, "", ""},
        {"the text inside another header's value", line + "X-Note: Sec-WebSocket-Key: " + sample + "\r\n\r\n",
         false, "", ""},
        {"the key on the request line", "Sec-WebSocket-Key: " + sample + "\r\n\r\n", false, "", ""},
        {"the key inside the request line", "GET /?Sec-WebSocket-Key: " + sample + " HTTP/1.1\r\n\r\n", false, "",
         ""},
        {"a folded line", line + "X-Note: a\r\n Sec-WebSocket-Key: " + sample + "\r\n\r\n", false, "", ""},
        {"a blank before the colon", line + "Sec-WebSocket-Key : " + sample + "\r\n\r\n", false, "", ""},
        {"a longer name", line + "Sec-WebSocket-Key2: " + sample + "\r\n\r\n", false, "", ""},
        {"a name cut short", line + "Sec-WebSocket-Ke: " + sample + "\r\n\r\n", false, "", ""},
        {"after the blank line", line + "\r\nSec-WebSocket-Key: " + sample + "\r\n\r\n", false, "", ""},
    };
    for (const auto& c : cases) {
        Bytes buffer = bytesOf(c.request);
        std::string response;
        // In the "first of two counts" case the expected accept equals that of the "among other
        // headers" case, whose key is "key", so only the first key header is used.
        auto result = WebSocketUtils::upgradeStep(buffer, response);
        if (!c.answered) {
            EXPECT_EQ(result, WebSocketUtils::UpgradeResult::Waiting) << c.name;
            // A request that is not answered must leave every byte buffered, so a later call can
            // see it whole.
            EXPECT_EQ(buffer, bytesOf(c.request)) << c.name << ": bytes must stay buffered";
            continue;
        }
        ASSERT_EQ(result, WebSocketUtils::UpgradeResult::Answered) << c.name;
        EXPECT_EQ(response,
                  "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: " + c.accept + "\r\n\r\n")
            << c.name;
        // 129 is 101 bytes of fixed response text plus the 28-character accept key, so every
        // answered case must produce a full-length key.
        EXPECT_EQ(response.size(), 129u) << c.name;
        // Only the bytes after the blank line may remain, so frame bytes that arrived with the
        // request are not lost.
        EXPECT_EQ(buffer, bytesOf(c.left)) << c.name;
    }
}

TEST(UpgradeStepTest, GivesUpBeyondTheRequestLimit) {
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    auto request = [&](std::size_t total) {
        // Filler header lines so the whole request, blank line included, is total bytes.
        std::string head = "GET / HTTP/1.1\r\n" + key + "X: ";
        // The head is 64 bytes: a 16-byte request line, a 45-byte key line and "X: ". The 4
        // subtracted bytes make room for the closing "\r\n\r\n". For example, a total of 100 gives
        // 32 filler letters.
        return head + std::string(total - head.size() - 4, 'a') + "\r\n\r\n";
    };
    static const struct {
        const char* name;
        std::size_t size;
        WebSocketUtils::UpgradeResult result;
    } cases[] = {
        {"request exactly at the limit", WebSocketUtils::kMaxUpgradeRequest, WebSocketUtils::UpgradeResult::Answered},
        {"request one byte over", WebSocketUtils::kMaxUpgradeRequest + 1, WebSocketUtils::UpgradeResult::TooLarge},
    };
    for (const auto& c : cases) {
        Bytes buffer = bytesOf(request(c.size));
        ASSERT_EQ(buffer.size(), c.size);
        std::string response;
        EXPECT_EQ(WebSocketUtils::upgradeStep(buffer, response), c.result) << c.name;
    }

    // Exactly kMaxUpgradeRequest bytes with no blank line is still Waiting, and one more byte
    // gives TooLarge, so the limit itself is allowed.
    Bytes unfinished(WebSocketUtils::kMaxUpgradeRequest, 'a');
    std::string response;
    EXPECT_EQ(WebSocketUtils::upgradeStep(unfinished, response), WebSocketUtils::UpgradeResult::Waiting);
    unfinished.push_back('a');
    EXPECT_EQ(WebSocketUtils::upgradeStep(unfinished, response), WebSocketUtils::UpgradeResult::TooLarge);

    // A complete request without the key may not keep collecting bytes.
    Bytes keyless = bytesOf("GET / HTTP/1.1\r\n\r\n");
    // The blank line has arrived but no key was found. Extending the buffer past the limit must
    // give TooLarge, not Waiting, or such a client could keep sending forever.
    keyless.resize(WebSocketUtils::kMaxUpgradeRequest + 1, 'b');
    EXPECT_EQ(WebSocketUtils::upgradeStep(keyless, response), WebSocketUtils::UpgradeResult::TooLarge);
}

TEST(FrameDecoderTest, DecodesEveryLengthFormMaskedOrNot) {
    const Bytes small{0x05, 'h', 'i'};
    const Bytes medium(300, 0xAB);
    Bytes largeFill(65536, 0);  // needs the 64-bit form and is just within the payload limit
    for (std::size_t i = 0; i < largeFill.size(); ++i) largeFill[i] = static_cast<uint8_t>(i * 7);
    const Bytes large = largeFill;
    static const struct {
        const char* name;
        int form;
        bool masked;
    } forms[] = {
        {"7-bit", 0, false}, {"7-bit masked", 0, true},  {"16-bit for a short payload", 16, true},
        {"64-bit for a short payload", 64, false},     {"64-bit masked", 64, true},
    };
    for (const Bytes* payload : {&small, &medium, &large}) {
        for (const auto& f : forms) {
            // The 16-bit length field cannot hold 65536, so that form is skipped for the large
            // payload.
            if (f.form == 16 && payload->size() > 65535) continue;
            Bytes wire = TestClient::frame(0x82, *payload, f.masked, f.form);
            WebSocketUtils::Frame frame;
            std::size_t consumed = 0;
            ASSERT_EQ(WebSocketUtils::decodeFrame(wire.data(), wire.size(), frame, consumed),
                      WebSocketUtils::DecodeResult::Frame)
                << f.name << " of " << payload->size();
            EXPECT_EQ(frame.opcode, WebSocketUtils::Opcode::Binary);
            EXPECT_TRUE(frame.fin);
            EXPECT_EQ(frame.payload, *payload) << f.name << " of " << payload->size();
            EXPECT_EQ(consumed, wire.size());
            // Every shorter prefix is incomplete, never an error or a frame.
            for (std::size_t cut : {std::size_t{0}, std::size_t{1}, wire.size() - payload->size() - 1, wire.size() - 1}) {
                EXPECT_EQ(WebSocketUtils::decodeFrame(wire.data(), cut, frame, consumed),
                          WebSocketUtils::DecodeResult::NeedMore)
                    << f.name << " cut at " << cut;
            }
        }
    }
}

TEST(FrameDecoderTest, KeepsOpcodeAndFinAndIgnoresReservedBits) {
    using WebSocketUtils::Opcode;
    // The top bit of the first byte is fin, the low four bits are the opcode, and the 0x70 bits
    // are reserved. So 0xF2 decodes as a final Binary frame with every reserved bit set, and 0x72
    // as the same without fin.
    static const struct {
        uint8_t first;
        Opcode opcode;
        bool fin;
    } cases[] = {
        {0x82, Opcode::Binary, true},  {0x02, Opcode::Binary, false},      {0xF2, Opcode::Binary, true},
        {0x72, Opcode::Binary, false}, {0x88, Opcode::Close, true},        {0x81, Opcode::Text, true},
        {0x89, Opcode::Ping, true},    {0x0A, Opcode::Pong, false},        {0x80, Opcode::Continuation, true},
        {0x00, Opcode::Continuation, false}, {0x8F, static_cast<Opcode>(15), true},
    };
    for (const auto& c : cases) {
        Bytes wire = TestClient::frame(c.first, {1, 2}, true);
        WebSocketUtils::Frame frame;
        std::size_t consumed = 0;
        ASSERT_EQ(WebSocketUtils::decodeFrame(wire.data(), wire.size(), frame, consumed),
                  WebSocketUtils::DecodeResult::Frame);
        EXPECT_EQ(frame.opcode, c.opcode) << "first byte " << int(c.first);
        EXPECT_EQ(frame.fin, c.fin) << "first byte " << int(c.first);
        EXPECT_EQ(frame.payload, (Bytes{1, 2}));
    }
}

// Length byte 0xFF is the mask bit plus 127, the 64-bit form; 0x7F is the same form unmasked.
// Eight length bytes 0,0,0,0,0,1,0,0 are 65536. TooBig must come as soon as the length is read,
// before any mask key or payload arrives.
TEST(FrameDecoderTest, RefusesOversizeLengthsFromTheHeaderAlone) {
    static const struct {
        const char* name;
        Bytes header;  // no payload follows: the answer must come from the header
        WebSocketUtils::DecodeResult result;
    } cases[] = {
        {"64 KiB exactly", {0x82, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0}, WebSocketUtils::DecodeResult::NeedMore},
        {"plus one, mask key not here yet", {0x82, 0xFF, 0, 0, 0, 0, 0, 1, 0, 1}, WebSocketUtils::DecodeResult::TooBig},
        {"plus one, unmasked", {0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 1}, WebSocketUtils::DecodeResult::TooBig},
        {"top bit set", {0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0}, WebSocketUtils::DecodeResult::TooBig},
        {"all ones", {0x82, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, WebSocketUtils::DecodeResult::TooBig},
        {"ping announcing 4 GiB", {0x89, 0x7F, 0, 0, 0, 1, 0, 0, 0, 0}, WebSocketUtils::DecodeResult::TooBig},
        {"16-bit maximum is fine", {0x82, 0xFE, 0xFF, 0xFF}, WebSocketUtils::DecodeResult::NeedMore},
        {"64-bit length cut short", {0x82, 0x7F, 0xFF, 0xFF}, WebSocketUtils::DecodeResult::NeedMore},
    };
    for (const auto& c : cases) {
        WebSocketUtils::Frame frame;
        std::size_t consumed = 0;
        // With no payload present, NeedMore means the length was accepted and TooBig that it was
        // refused on the header alone.
        EXPECT_EQ(WebSocketUtils::decodeFrame(c.header.data(), c.header.size(), frame, consumed), c.result) << c.name;
    }
}

TEST(FrameEncoderTest, BinaryFramesUseTheShortestLengthForm) {
    for (const auto& c : kBinaryFrameHeaders) {
        Bytes payload(c.size);
        // Payload byte i is i modulo 256, so a shifted or dropped byte shows in the comparison.
        for (std::size_t i = 0; i < c.size; ++i) payload[i] = static_cast<uint8_t>(i);
        Bytes frame = WebSocketUtils::encodeBinaryFrame(payload);
        ASSERT_EQ(frame.size(), c.header.size() + c.size) << c.size;
        EXPECT_EQ(Bytes(frame.begin(), frame.begin() + c.header.size()), c.header) << c.size;
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), frame.begin() + c.header.size())) << c.size;
    }
}

// A close payload is the big-endian code plus the reason, within 125 bytes, so at most 123 bytes
// of reason remain. The reason is cut at the last complete, valid UTF-8 character that fits, and
// also at the first invalid byte, with nothing after it kept.
TEST(FrameEncoderTest, CloseFramesCarryCodeAndTheLongestValidReasonThatFits) {
    const std::string e = "\xC3\xA9";             // U+00E9, two bytes
    const std::string euro = "\xE2\x82\xAC";     // U+20AC, three bytes
    const std::string clef = "\xF0\x9D\x84\x9E";  // U+1D11E, four bytes
    auto ascii = [](std::size_t n) { return std::string(n, 'r'); };
    static const struct {
        const char* name;
        uint16_t code;
        std::string reason;
        std::string kept;
    } cases[] = {
        {"Banned!", 1008, "Banned!", "Banned!"},
        {"empty reason", 1000, "", ""},
        {"123 bytes fill the frame", 1000, ascii(123), ascii(123)},
        {"124 bytes lose the last", 1013, ascii(124), ascii(123)},
        {"a 30 KB kick reason", 1000, ascii(30000), ascii(123)},
        {"65534 bytes, once left out", 1000, ascii(65534), ascii(123)},
        {"two-byte letter ending at 123", 1000, ascii(121) + e, ascii(121) + e},
        {"two-byte letter across the edge", 1000, ascii(122) + e, ascii(122)},
        {"three-byte sign ending at 123", 1000, ascii(120) + euro, ascii(120) + euro},
        {"three-byte sign across the edge", 1000, ascii(121) + euro + "x", ascii(121)},
        {"four-byte sign ending at 123", 1000, ascii(119) + clef, ascii(119) + clef},
        {"four-byte sign across the edge", 1000, ascii(122) + clef, ascii(122)},
        {"multi-byte text", 1002, e + euro + clef + "ok", e + euro + clef + "ok"},
        {"stray continuation byte", 1000, "ab\x80" "cd", "ab"},
        {"sequence cut short", 1000, "ab\xC3", "ab"},
        {"overlong form of a slash", 1000, "ab\xC0\xAF", "ab"},
        {"overlong three-byte form", 1000, "ab\xE0\x80\xAF", "ab"},
        {"surrogate", 1000, "ab\xED\xA0\x80", "ab"},
        {"above U+10FFFF", 1000, "ab\xF4\x90\x80\x80", "ab"},
        {"U+10FFFF itself", 1000, "ab\xF4\x8F\xBF\xBF", "ab\xF4\x8F\xBF\xBF"},
        {"byte that never starts a sequence", 1000, "ab\xFF" "cd", "ab"},
    };
    for (const auto& c : cases) {
        // The expected length byte is kept plus 2, which fits the 7-bit form because kept never
        // exceeds 123.
        Bytes expected{0x88, static_cast<uint8_t>(c.kept.size() + 2), static_cast<uint8_t>(c.code >> 8),
                       static_cast<uint8_t>(c.code)};
        expected.resize(4 + c.kept.size());
        std::copy(c.kept.begin(), c.kept.end(), expected.begin() + 4);
        const Bytes frame = WebSocketUtils::encodeCloseFrame(c.code, c.reason);
        // Only the first 8 bytes at most are shown, enough for the header, the code and the start
        // of the reason.
        EXPECT_EQ(frame, expected) << c.name << ": " << hex(Bytes(frame.begin(), frame.begin() + std::min<std::size_t>(8, frame.size())));
    }
}

// A pong is 0x8A followed by the ping's payload, cut to 125 bytes so it stays in the 7-bit form:
// 126 bytes in give 125 out.
TEST(FrameEncoderTest, PongFramesCarryThePingsPayload) {
    static const struct {
        std::size_t size;
        std::size_t kept;
    } cases[] = {{0, 0}, {1, 1}, {4, 4}, {125, 125}, {126, 125}};
    for (const auto& c : cases) {
        Bytes payload(c.size);
        // XOR with 0xF0 makes each byte differ from its index, so a payload copied from the wrong
        // offset shows up.
        for (std::size_t i = 0; i < c.size; ++i) payload[i] = static_cast<uint8_t>(0xF0 ^ i);
        Bytes expected{0x8A, static_cast<uint8_t>(c.kept)};
        expected.insert(expected.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(c.kept));
        const Bytes frame = WebSocketUtils::encodePongFrame(payload);
        EXPECT_EQ(frame, expected) << c.size << ": " << hex(Bytes(frame.begin(), frame.begin() + 2));
    }
}

}  // namespace
