#pragma once

#include "network/WebSocketUtils.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Turns the frames a client sends into what the transport acts on: whole
// binary messages, pings to answer, a close, or the fault that ends the
// connection. One per connection, since a message may arrive in fragments
// (RFC 6455 section 5.4): a data frame without FIN, continuations, the last
// one with FIN, and control frames anywhere in between.
//
// Where the transport always departed from RFC 6455 it still does: masking
// is optional, the reserved bits and the shortest length form go unchecked,
// a close frame's code and reason are not read, text messages are dropped
// unread (their fragments still count in the sequence and the size bound)
// and frames with a reserved opcode are dropped. Pongs are dropped too.
//
// A plain value with no locking of its own: the transport keeps it in the
// ClientSession and uses it on the server loop only.
class MessageAssembler {
public:
    enum class Kind {
        NeedMore,       // every whole frame at the front is used up; wait for bytes
        Message,        // payload holds a whole binary message, at least one byte
        Ping,           // payload holds a ping's payload, to go back in a pong
        Close,          // the client sent a close frame; its payload is not read
        ProtocolError,  // a frame breaks the rules: the connection must end (1002)
        TooBig,         // a frame or a message exceeds kMaxFramePayload (1009)
    };

    struct Event {
        Kind kind = Kind::NeedMore;
        std::vector<uint8_t> payload;  // for Message and Ping
    };

    // Reads frames from buffer, beginning at start, and returns at the first
    // that makes an event; start moves past every frame used. Frames that
    // make none (a pong, a fragment that does not end its message, a text
    // message, an empty binary message, a reserved opcode) are used up on
    // the way. Pings that follow one another whole answer as one: the event
    // carries the payload of the last, since a pong may answer only the
    // latest ping (RFC 6455 section 5.5.3). The frame of a Close is used
    // too. ProtocolError and TooBig are found from a frame's header alone,
    // before its payload has arrived; that frame stays unused, and the
    // caller ends the connection.
    //
    // The bytes before start are left where they are: the caller drops them
    // when it suits it (once per receive, say), so that a burst of small
    // frames costs one move of what follows them, not one each.
    Event next(const std::vector<uint8_t>& buffer, std::size_t& start);

    // Bytes of an unfinished binary message held so far; never more than
    // kMaxFramePayload.
    std::size_t heldBytes() const { return message.size(); }

    // Drops an unfinished message, for a connection that has ended.
    void clear();

private:
    // The fault that ends the connection, as far as a frame's header alone
    // shows one (ProtocolError or TooBig); NeedMore when it shows none.
    Kind faultIn(const WebSocketUtils::FrameHeader& header) const;

    // The frames since a data frame without FIN form one message.
    bool inMessage = false;
    bool binaryMessage = false;      // else a text message, which is not kept
    uint64_t messageLength = 0;      // payload bytes of the message so far
    std::vector<uint8_t> message;    // those bytes, for a binary message
};
