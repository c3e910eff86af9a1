/*
 * Reports no support on Windows; the object does nothing and stays inactive.
 */
#include "tests/support/UnprivilegedFileAccess.h"

bool UnprivilegedFileAccess::supported() { return false; }

UnprivilegedFileAccess::UnprivilegedFileAccess() = default;

UnprivilegedFileAccess::~UnprivilegedFileAccess() = default;
