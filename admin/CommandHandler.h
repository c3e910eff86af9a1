#pragma once

#include <string>
#include <vector>

#include "common/ThreadRole.h"

class AdminServer;
class AdminSystem;

// Runs the slash commands typed in chat or at the console and leaves a reply
// text and a visibility flag for its caller.
//
// Threads: the server loop alone, which runs the commands of the chat and of
// the console, so a command and the reads of its reply and flag that follow
// it never interleave with another command. Every operation but the static
// one requires the loop's role.
class CommandHandler {
public:
    // Keeps both pointers (not owned; they outlive the handler); reply
    // empty, flag true.
    CommandHandler(AdminServer* server, AdminSystem* adminSystem);

    CommandHandler(const CommandHandler&) = delete;
    CommandHandler& operator=(const CommandHandler&) = delete;

    // Runs one command for the issuer `clientId` (0 from the console, which
    // has operator rights). Returns true when the text was taken as a
    // command, also when it was refused or failed; false when it is no
    // command this handler runs, and then the reply and the flag are
    // unchanged. May throw (a formatter error); callers catch and log.
    bool executeCommand(const std::string& text, int clientId, bool fromConsole) REQUIRES(serverLoop);

    // A copy of the reply that the last command which set one left; empty
    // when none did.
    std::string getReturnText() const REQUIRES(serverLoop);
    // True when the reply goes to the issuer alone, false when it goes to
    // every player who has the level.
    bool getTextVisible() const REQUIRES(serverLoop);

    // Splits at white space (blank, tab, line feed, vertical tab, form feed,
    // carriage return) into the maximal runs of other characters; no empty
    // tokens, no quoting.
    static std::vector<std::string> parseText(const std::string& text);

private:
    AdminServer* server;       // not owned
    AdminSystem* adminSystem;  // not owned
    std::string returnText GUARDED_BY(serverLoop);  // reply of the last command that set one
    bool textVisible GUARDED_BY(serverLoop) = true;  // reply to the issuer alone (true) or to everyone
};
