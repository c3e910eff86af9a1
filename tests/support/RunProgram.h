#pragma once

#include <string>
#include <vector>

// Runs a program with the given arguments (no shell, no quoting needed) and
// waits for it to end. Returns its exit status, or -1 when it could not be
// started or did not exit normally (a POSIX signal).
int runProgram(const std::string& program, const std::vector<std::string>& arguments);
