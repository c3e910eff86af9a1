#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

// The level images the server has made that may still be alive: held by an
// outgoing queue that has not sent them yet, or kept as the newest image.
// Each costs up to the size of the whole level (16 MiB and more for a level
// that deflate cannot shrink), and a client that reads slowly holds its
// image for as long as it takes it (at Network::kLevelFloorBytesPerSecond at
// least, or it is ended); so the number alive at once is capped, which is
// what bounds the memory of images (see the worst case in
// network/Network.h). Nobody is ended for it: while
// the cap is reached no new image is begun, and joiners are served the
// newest one with a longer backlog of block updates behind it.
//
// Holds only weak references, so an image that every queue has sent is
// gone from here without a word. No lock: the server loop's alone.
class LiveImages {
public:
    using Frame = std::shared_ptr<const std::vector<uint8_t>>;

    // At most `cap` images alive at once (at least 1), counting one being
    // made.
    explicit LiveImages(std::size_t cap);

    // Whether a new image may be begun: fewer than the cap are alive.
    bool hasRoom();

    // A finished image, the newest. A null frame is ignored.
    void add(const Frame& frame);

    // Images still alive.
    std::size_t alive();

private:
    void forgetGone();

    std::size_t cap;
    std::deque<std::weak_ptr<const std::vector<uint8_t>>> images;
};
