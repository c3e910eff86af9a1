#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

// The level images the server has made that may still be alive: held by an
// outgoing queue that has not sent them yet, or kept as the current image.
// Each costs up to the size of the whole level (16 MiB and more for a level
// that deflate cannot shrink), and a client that reads slowly, or a
// reader that stops reading, holds its image for as long as its queue
// lasts; so the number alive at once is capped, which is what bounds the
// memory of images (see the worst case in network/Network.h). When a new
// image is to be begun while the cap is reached, the oldest ones must go:
// their holders have fallen so far behind that the level has changed under
// them several times.
//
// Holds only weak references, so an image that every queue has sent is
// gone from here without a word. No lock: the server loop's alone.
class LiveImages {
public:
    using Frame = std::shared_ptr<const std::vector<uint8_t>>;

    // At most `cap` images alive at once (at least 1), counting the one about
    // to be begun.
    explicit LiveImages(std::size_t cap);

    // Before a new image is begun: the images, oldest first, that must no
    // longer be held so that the new one fits under the cap. They are
    // forgotten here; the caller ends the connections that hold them. Empty
    // while there is room.
    std::vector<Frame> makeRoom();

    // A finished image, the newest. A null frame is ignored.
    void add(const Frame& frame);

    // Images still alive, for tests.
    std::size_t alive();

private:
    void forgetGone();

    std::size_t cap;
    std::deque<std::weak_ptr<const std::vector<uint8_t>>> images;  // oldest first
};
