#pragma once

#include <string>

namespace relay_load {

// Moves the process into a fresh network namespace, brings its loopback
// interface up and sets its TCP send buffers; describes the result in
// `text`. unshare moves the calling thread alone, so this must run before
// any thread starts; the server, forked later, inherits the namespace.
// Returns false with `error` set when a step fails.
bool enterPrivateNetwork(std::string& text, std::string& error);

}  // namespace relay_load
