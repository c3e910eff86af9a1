#pragma once

#include <exception>

#include "common/Logger.h"

// The boundaries where the server's loops go on after a failure (a pass of
// the server loop, a task handed to it, a packet, a command, a level save, a
// heartbeat) catch everything, log it at ERROR and carry on; these run the
// body and do the catching once for all of them.

// Runs body. An exception of the standard hierarchy is handed to
// logText(const char* what), anything else thrown to logUnknown(); both
// are for the caller to log. Returns whether body returned normally.
template <typename Body, typename LogText, typename LogUnknown>
bool runLoggingExceptions(Body&& body, LogText&& logText, LogUnknown&& logUnknown) {
    try {
        body();
        return true;
    } catch (const std::exception& e) {
        logText(e.what());
    } catch (...) {
        logUnknown();
    }
    return false;
}

// The common form: an exception's text goes into textFormat (a format with
// one "%s" that ends in its line break), anything else is logged as the
// whole line unknownLine (Logger::log, which adds a line break of its own).
template <typename Body>
bool runLoggingExceptions(Body&& body, const char* textFormat, const char* unknownLine) {
    return runLoggingExceptions(
        body, [textFormat](const char* what) { Logger::logf(Logger::ERROR, textFormat, what); },
        [unknownLine] { Logger::log(Logger::ERROR, unknownLine); });
}
