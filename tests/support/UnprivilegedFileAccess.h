#pragma once

// While it lives, the calling thread's file accesses are checked as those of
// a user without privileges, so that a file whose permissions forbid reading
// it cannot be read even when the tests run as root. Linux: for root, the
// thread's file-system user and group become nobody's (65534), which also
// takes away root's power to pass over permissions, for this thread only;
// for any other user nothing changes, as permissions hold for it already.
// Windows: POSIX permissions do not exist there; not supported.
class UnprivilegedFileAccess {
public:
    UnprivilegedFileAccess();
    ~UnprivilegedFileAccess();
    UnprivilegedFileAccess(const UnprivilegedFileAccess&) = delete;
    UnprivilegedFileAccess& operator=(const UnprivilegedFileAccess&) = delete;

    // Whether this OS has it at all.
    static bool supported();
    // Whether the thread's accesses are now those of a user without
    // privileges.
    bool active() const { return active_; }

private:
    bool active_ = false;
    bool switched_ = false;  // root's file-system ids were changed, and are put back at the end
};
