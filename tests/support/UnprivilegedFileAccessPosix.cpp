#include "tests/support/UnprivilegedFileAccess.h"

#include <sys/fsuid.h>
#include <unistd.h>

namespace {

constexpr uid_t kNobody = 65534;

}  // namespace

bool UnprivilegedFileAccess::supported() { return true; }

// setfsuid answers with the previous id whatever happens; asking again shows
// whether the change took.
UnprivilegedFileAccess::UnprivilegedFileAccess() {
    if (::geteuid() != 0) {
        active_ = true;
        return;
    }
    ::setfsgid(kNobody);
    ::setfsuid(kNobody);
    switched_ = true;
    active_ = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == kNobody;
}

UnprivilegedFileAccess::~UnprivilegedFileAccess() {
    if (!switched_) return;
    ::setfsuid(0);
    ::setfsgid(0);
}
