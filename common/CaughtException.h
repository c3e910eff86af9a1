#pragma once

// What a thread or a packet boundary does with an exception that reaches it:
// logs its text at ERROR and goes on. Each is called inside a catch (...)
// block, whatever the exception is.
//
// Any thread.

// The text of the exception being handled (its what()), or null when it is
// of no standard kind. The text lives as long as the catch block.
const char* caughtText();

// Logs the exception being handled at ERROR: format (through Logger::logf),
// with its one "%s" given the exception's text, or, when it is of no
// standard kind, unknown (through Logger::log, which ends the line itself).
void logCaught(const char* format, const char* unknown);
