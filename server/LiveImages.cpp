#include "server/LiveImages.h"

#include <algorithm>

LiveImages::LiveImages(std::size_t cap) : cap(std::max<std::size_t>(cap, 1)) {}

std::vector<LiveImages::Frame> LiveImages::makeRoom() {
    forgetGone();
    std::vector<Frame> evicted;
    // The image about to be begun takes one place of the cap.
    while (images.size() + 1 > cap) {
        if (Frame frame = images.front().lock()) evicted.push_back(std::move(frame));
        images.pop_front();
    }
    return evicted;
}

void LiveImages::add(const Frame& frame) {
    if (!frame) return;
    forgetGone();
    images.push_back(frame);
}

std::size_t LiveImages::alive() {
    forgetGone();
    return images.size();
}

void LiveImages::forgetGone() {
    images.erase(std::remove_if(images.begin(), images.end(), [](const auto& image) { return image.expired(); }),
                 images.end());
}
