/*
 * Counts level images still referenced elsewhere by pruning expired weak references before every
 * count or add, so hasRoom compares only live images against the cap.
 */
#include "server/LiveImages.h"

#include <algorithm>

LiveImages::LiveImages(std::size_t cap) : cap(std::max<std::size_t>(cap, 1)) {}

bool LiveImages::hasRoom() { return alive() < cap; }

void LiveImages::add(const Frame& frame) {
    if (!frame) return;
    // Pruning here keeps the deque from growing with dead entries when images are added without
    // counting.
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
