/*
 * Checks that the WebSocket message assembler turns client frames into events: whole binary
 * messages, pings, closes, and the two faults that end a connection. Each call of next starts at
 * an offset and moves it past every frame it used, and the tests erase exactly that prefix, so the
 * buffer holds what a transport would keep. Fragments of an unfinished message live inside the
 * assembler between calls until the last one comes or clear drops them. Stream cases run twice,
 * once whole and once a byte at a time, so the events cannot depend on how the stream is cut.
 */
#include "network/MessageAssembler.h"

#include "tests/network/TestClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Kind = MessageAssembler::Kind;

// First bytes of client frames: FIN set or clear, and the opcode.
constexpr uint8_t kBinary = 0x82, kBinaryStart = 0x02, kText = 0x81, kTextStart = 0x01, kMore = 0x00,
                  kLast = 0x80, kClose = 0x88, kPing = 0x89, kPong = 0x8A;

// Masked by default, as every client frame must be; one case passes false to show that unmasked
// fragments are accepted too.
Bytes frame(uint8_t first, const std::string& payload, bool masked = true) {
    return TestClient::frame(first, bytesOf(payload), masked);
}

// An event as a line that a failure prints: "message abc", "ping x", "close",
// "protocol error", "too big" ("need more" never appears).
std::string describe(const MessageAssembler::Event& event) {
    // Only the Message and Ping lines use the payload; a Close shows none, so its code and reason
    // never reach the expected lines.
    const std::string payload(event.payload.begin(), event.payload.end());
    switch (event.kind) {
    case Kind::NeedMore: return "need more";
    case Kind::Message: return "message " + payload;
    case Kind::Ping: return "ping " + payload;
    case Kind::Close: return "close";
    case Kind::ProtocolError: return "protocol error";
    case Kind::TooBig: return "too big";
    }
    // Reached only for a kind outside those listed above.
    return "?";
}

// The next event of buffer, with the frames it used dropped from the front
// of buffer, so that buffer holds what is left unused.
MessageAssembler::Event take(MessageAssembler& assembler, Bytes& buffer) {
    // start goes in as 0 and comes back past every frame used, including frames that made no
    // event, such as pongs, dropped text and fragments now held in the assembler.
    std::size_t start = 0;
    MessageAssembler::Event event = assembler.next(buffer, start);
    // Only the used prefix goes, so a frame that has not all arrived stays at the front and is
    // read again once more bytes are appended.
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
    return event;
}

// Every event the bytes in buffer make, as the transport takes them: until
// the assembler needs more or the connection would end. What is not used
// stays in buffer.
std::vector<std::string> eventsOf(MessageAssembler& assembler, Bytes& buffer) {
    std::vector<std::string> events;
    for (;;) {
        MessageAssembler::Event event = take(assembler, buffer);
        // The unused bytes, a partial frame or nothing, stay in buffer for the caller.
        if (event.kind == Kind::NeedMore) return events;
        events.push_back(describe(event));
        // Close, ProtocolError and TooBig end the connection, so nothing after them is decoded: "a
        // close drops what follows" yields only "close", and the binary frame stays in buffer.
        if (event.kind != Kind::Message && event.kind != Kind::Ping) return events;
    }
}

// The same, with the bytes arriving one at a time: the events may not
// depend on where the network cuts the stream.
std::vector<std::string> eventsByteByByte(const Bytes& stream) {
    MessageAssembler assembler;
    Bytes buffer;
    std::vector<std::string> events;
    for (uint8_t byte : stream) {
        // Leftover bytes from earlier rounds stay in buffer, so each new byte may complete the
        // frame that was waiting.
        buffer.push_back(byte);
        for (const std::string& event : eventsOf(assembler, buffer)) {
            events.push_back(event);
            // rfind with position 0 tests for a prefix: the first event that is neither a message
            // nor a ping stops the run, as it stops eventsOf, so both lists end at the same event.
            if (event.rfind("message ", 0) != 0 && event.rfind("ping ", 0) != 0) return events;
        }
    }
    return events;
}

// A client stream and every event it makes, whole or byte by byte.
struct StreamCase {
    const char* name;
    Bytes stream;
    std::vector<std::string> events;
};

void expectEvents(const StreamCase& c) {
    MessageAssembler assembler;
    // A copy, because eventsOf erases from the buffer it is given.
    Bytes buffer = c.stream;
    EXPECT_EQ(eventsOf(assembler, buffer), c.events) << c.name;
    EXPECT_EQ(eventsByteByByte(c.stream), c.events) << c.name << ", byte by byte";
}

TEST(MessageAssemblerTest, AssemblesFragmentsAndHandlesControlFramesBetweenThem) {
    // Dropped frames (text, reserved opcodes, pongs, empty messages) produce no event but are
    // still consumed, so the events that follow them appear in order.
    static const StreamCase cases[] = {
        {"one frame", frame(kBinary, "abc"), {"message abc"}},
        {"three fragments", concat({frame(kBinaryStart, "ab"), frame(kMore, "cd"), frame(kLast, "ef")}),
         {"message abcdef"}},
        {"unmasked fragments", concat({frame(kBinaryStart, "ab", false), frame(kLast, "cd", false)}),
         {"message abcd"}},
        {"a ping and a pong between fragments",
         concat({frame(kBinaryStart, "ab"), frame(kPing, "p1"), frame(kMore, "cd"), frame(kPong, "x"),
                 frame(kLast, "ef")}),
         {"ping p1", "message abcdef"}},
        {"a close between fragments ends it", concat({frame(kBinaryStart, "ab"), frame(kClose, ""), frame(kLast, "cd")}),
         {"close"}},
        {"empty fragments around the data",
         concat({frame(kBinaryStart, ""), frame(kMore, "a"), frame(kMore, ""), frame(kLast, "")}), {"message a"}},
        {"a message of empty fragments is no message",
         concat({frame(kBinaryStart, ""), frame(kLast, ""), frame(kBinary, "z")}), {"message z"}},
        {"a fragmented text message is dropped",
         concat({frame(kTextStart, "hel"), frame(kPing, ""), frame(kMore, "l"), frame(kLast, "o"), frame(kBinary, "b")}),
         {"ping ", "message b"}},
        {"an unfragmented text message is dropped", concat({frame(kText, "hi"), frame(kBinary, "b")}), {"message b"}},
        {"a reserved opcode between fragments is dropped",
         concat({frame(kBinaryStart, "a"), frame(0x83, "r"), frame(0x8B, "r"), frame(kLast, "b")}), {"message ab"}},
        {"messages one after another",
         concat({frame(kBinaryStart, "a"), frame(kLast, "b"), frame(kBinary, "c"), frame(kBinaryStart, "d"),
                 frame(kLast, "e")}),
         {"message ab", "message c", "message de"}},
        {"a ping of 125 bytes", frame(kPing, std::string(125, 'p')), {"ping " + std::string(125, 'p')}},
        {"a pong alone makes nothing", concat({frame(kPong, "x"), frame(kBinary, "y")}), {"message y"}},
        {"a close drops what follows", concat({frame(kClose, "\x03\xe8"), frame(kBinary, "y")}), {"close"}},
    };
    for (const StreamCase& c : cases) expectEvents(c);
}

TEST(MessageAssemblerTest, PingsThatFollowOneAnotherAreAnsweredOnceWithTheLatest) {
    static const struct {
        const char* name;
        Bytes stream;
        std::vector<std::string> events;
    } cases[] = {
        {"a run of three", concat({frame(kPing, "a"), frame(kPing, "b"), frame(kPing, "c")}), {"ping c"}},
        {"a message ends the run",
         concat({frame(kPing, "a"), frame(kPing, "b"), frame(kBinary, "x"), frame(kPing, "c")}),
         {"ping b", "message x", "ping c"}},
        {"a pong ends the run too", concat({frame(kPing, "a"), frame(kPong, ""), frame(kPing, "b")}),
         {"ping a", "ping b"}},
        {"a faulty frame after the run is refused after the answer",
         concat({frame(kPing, "a"), frame(kPing, "b"), frame(0x09, "no fin")}), {"ping b", "protocol error"}},
        {"a ping whose payload has not all come waits", concat({frame(kPing, "a"), Bytes{kPing, 0x85, 1, 2}}),
         {"ping a"}},
    };
    // Checked whole only: byte by byte each ping is complete before the next one arrives, so the
    // check below expects a different list.
    for (const auto& c : cases) {
        MessageAssembler assembler;
        Bytes buffer = c.stream;
        EXPECT_EQ(eventsOf(assembler, buffer), c.events) << c.name;
    }
    // Arriving one by one, each ping is answered: nothing waits for a ping
    // that may never come.
    EXPECT_EQ(eventsByteByByte(concat({frame(kPing, "a"), frame(kPing, "b")})),
              (std::vector<std::string>{"ping a", "ping b"}));
}

TEST(MessageAssemblerTest, BrokenSequencesAndControlFramesAreProtocolErrors) {
    // Each fault ends the run, so nothing that follows the broken frame is looked at.
    static const StreamCase cases[] = {
        {"a continuation without a start", frame(kLast, "a"), {"protocol error"}},
        {"a middle continuation without a start", frame(kMore, "a"), {"protocol error"}},
        {"a continuation after a finished message", concat({frame(kBinary, "a"), frame(kLast, "b")}),
         {"message a", "protocol error"}},
        {"a binary frame before the last fragment", concat({frame(kBinaryStart, "a"), frame(kBinary, "b")}),
         {"protocol error"}},
        {"a new fragmented message before the last fragment",
         concat({frame(kBinaryStart, "a"), frame(kBinaryStart, "b")}), {"protocol error"}},
        {"a text frame before the last binary fragment", concat({frame(kBinaryStart, "a"), frame(kText, "b")}),
         {"protocol error"}},
        {"a binary frame before the last text fragment", concat({frame(kTextStart, "a"), frame(kBinary, "b")}),
         {"protocol error"}},
        {"a ping without FIN", frame(0x09, "p"), {"protocol error"}},
        {"a pong without FIN", frame(0x0A, "p"), {"protocol error"}},
        {"a close without FIN", frame(0x08, ""), {"protocol error"}},
        {"a ping of 126 bytes", frame(kPing, std::string(126, 'p')), {"protocol error"}},
        {"a pong of 126 bytes", frame(kPong, std::string(126, 'p')), {"protocol error"}},
        {"a close of 126 bytes", frame(kClose, std::string(126, 'c')), {"protocol error"}},
        {"a ping announcing 4 GiB", {kPing, 0xFF, 0, 0, 0, 1, 0, 0, 0, 0}, {"protocol error"}},
    };
    for (const StreamCase& c : cases) expectEvents(c);
}

TEST(MessageAssemblerTest, FaultsAreFoundFromTheHeaderAloneAndTheFrameStays) {
    // Only the header of the offending frame: no payload, no masking key.
    static const struct {
        const char* name;
        Bytes header;
        Kind kind;
    } cases[] = {
        {"a ping of 126 bytes", {kPing, 0xFE, 0, 126}, Kind::ProtocolError},
        {"a binary frame of 64 KiB plus one", {kBinary, 0xFF, 0, 0, 0, 0, 0, 1, 0, 1}, Kind::TooBig},
        {"a text frame of 64 KiB plus one", {kText, 0x7F, 0, 0, 0, 0, 0, 1, 0, 1}, Kind::TooBig},
        {"a reserved opcode of 64 KiB plus one", {0x83, 0x7F, 0, 0, 0, 0, 0, 1, 0, 1}, Kind::TooBig},
        {"a length with the top bit set", {kBinary, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}, Kind::TooBig},
        {"a continuation without a start", {kLast, 0xFF, 0, 0, 0, 0, 0, 0, 0, 1}, Kind::ProtocolError},
    };
    for (const auto& c : cases) {
        MessageAssembler assembler;
        // The message before the header makes the fault appear at a non-zero offset, and the
        // header is never followed by its payload or masking key.
        Bytes buffer = concat({frame(kBinary, "ok"), c.header});
        EXPECT_EQ(take(assembler, buffer).kind, Kind::Message) << c.name;
        EXPECT_EQ(take(assembler, buffer).kind, c.kind) << c.name;
        // The refused frame is not consumed: after the message, buffer still equals the header
        // exactly.
        EXPECT_EQ(buffer, c.header) << c.name;
    }
}

// Fragments as (first byte, payload size).
using Fragments = std::vector<std::pair<uint8_t, std::size_t>>;

// count fragments of size bytes each that form one binary message.
Fragments binaryMessageOf(std::size_t count, std::size_t size) {
    // The middle fragments keep kMore, and the ends are overwritten; with a count of 1 the single
    // fragment ends up as kLast, a continuation with no start.
    Fragments fragments(count, {kMore, size});
    fragments.front().first = kBinaryStart;
    fragments.back().first = kLast;
    return fragments;
}

TEST(MessageAssemblerTest, TheSizeBoundHoldsForTheWholeMessage) {
    // The bound applies to the sum of all the fragments of a message, not to each frame alone.
    const std::size_t bound = WebSocketUtils::kMaxFramePayload;
    static const struct {
        const char* name;
        Fragments fragments;
        Kind kind;
    } cases[] = {
        {"two halves fill it", {{kBinaryStart, bound / 2}, {kLast, bound / 2}}, Kind::Message},
        {"one byte more", {{kBinaryStart, bound / 2}, {kLast, bound / 2 + 1}}, Kind::TooBig},
        {"one byte more in a third fragment", {{kBinaryStart, bound / 2}, {kMore, bound / 2}, {kLast, 1}},
         Kind::TooBig},
        {"many small fragments fill it", binaryMessageOf(64, bound / 64), Kind::Message},
        {"many small fragments and one byte more", binaryMessageOf(65, bound / 64), Kind::TooBig},
        {"a text message one byte more", {{kTextStart, bound / 2}, {kLast, bound / 2 + 1}}, Kind::TooBig},
    };
    for (const auto& c : cases) {
        MessageAssembler assembler;
        Bytes buffer;
        Bytes lastFragment;
        for (const auto& [first, size] : c.fragments) {
            // The fill letter follows the buffer size, so each fragment's bytes differ;
            // lastFragment keeps the final frame so the check below can compare what remains.
            lastFragment = TestClient::frame(first, Bytes(size, static_cast<uint8_t>('a' + buffer.size() % 26)));
            buffer.insert(buffer.end(), lastFragment.begin(), lastFragment.end());
        }
        // Every fragment is already in buffer, so one take ends either with the whole message or
        // with the refusal.
        const MessageAssembler::Event event = take(assembler, buffer);
        ASSERT_EQ(event.kind, c.kind) << c.name;
        if (c.kind == Kind::Message) {
            EXPECT_EQ(event.payload.size(), bound) << c.name;
            EXPECT_TRUE(buffer.empty()) << c.name;
        } else {
            // Refused at the fragment that would pass the bound, which stays.
            EXPECT_LE(assembler.heldBytes(), bound) << c.name;
            EXPECT_EQ(buffer, lastFragment) << c.name;
        }
    }
}

TEST(MessageAssemblerTest, HoldsAnUnfinishedMessageUntilItsLastFragmentOrAClear) {
    MessageAssembler assembler;
    Bytes buffer = concat({frame(kBinaryStart, "abc"), frame(kMore, "de")});
    EXPECT_EQ(take(assembler, buffer).kind, Kind::NeedMore);
    EXPECT_TRUE(buffer.empty()) << "fragments are used up as they come";
    // 5 is "abc" plus "de": the payloads are held without their headers.
    EXPECT_EQ(assembler.heldBytes(), 5u);

    // Half of the last fragment: nothing yet, and nothing of it used.
    const Bytes last = frame(kLast, "f");
    // Every byte but the last: the frame is incomplete, so next must consume none of it.
    buffer.assign(last.begin(), last.end() - 1);
    EXPECT_EQ(take(assembler, buffer).kind, Kind::NeedMore);
    EXPECT_EQ(buffer.size(), last.size() - 1);
    buffer.push_back(last.back());
    MessageAssembler::Event event = take(assembler, buffer);
    EXPECT_EQ(describe(event), "message abcdef");
    // Handing on the message empties the assembler for the next one.
    EXPECT_EQ(assembler.heldBytes(), 0u);

    // A cleared assembler has no message under way: a continuation is a fault.
    buffer = frame(kBinaryStart, "x");
    // The start fragment is consumed and held, so a kLast frame now would complete the message.
    EXPECT_EQ(take(assembler, buffer).kind, Kind::NeedMore);
    assembler.clear();
    EXPECT_EQ(assembler.heldBytes(), 0u);
    buffer = frame(kLast, "y");
    // After clear, the same kLast frame has no start to continue, which makes it a protocol error.
    EXPECT_EQ(take(assembler, buffer).kind, Kind::ProtocolError);
}

}  // namespace
