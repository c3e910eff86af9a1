#pragma once

#include <string>

// Where the world engine's error lines go: a level file that cannot be read
// or written, a tick queue that is full. By default each line and a line
// break are written to standard error at once, for the programs that use
// the exported functions. The game server hands them to its logger instead,
// so that a standard error nobody reads never holds up the thread that
// ticks or saves the level.

// Takes one line, without its line break. Called on the thread that met the
// error; must not throw.
using ErrorLineSink = void (*)(const std::string& line);

// Sends every later line to sink; nullptr restores the default. Any thread;
// a line under way at the moment may still go the old way.
void setErrorLineSink(ErrorLineSink sink);

// Hands line to the sink. Any thread.
void writeErrorLine(const std::string& line);
