#include "common/CaughtException.h"

#include <exception>

#include "common/Logger.h"

const char* caughtText() {
    // The exception rethrown here is the one the caller's handler holds, so
    // it outlives this handler.
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return nullptr;
    }
}

void logCaught(const char* format, const char* unknown) {
    if (const char* text = caughtText()) {
        Logger::logf(Logger::ERROR, format, text);
    } else {
        Logger::log(Logger::ERROR, unknown);
    }
}
