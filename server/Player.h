#pragma once

#include <bitset>
#include <string>

#include "network/ClientSlots.h"

// The server's record of one logged-in client. Made by the login, held by
// shared ownership: the player table's slot holds one share and every
// operation that works on a record beyond one lookup takes its own, so
// emptying a slot never frees a record in use.
//
// Threads: read and written by the server loop only (the serverLoop role,
// common/ThreadRole.h).
struct Player {
    int id = 0;             // client id 0..127, equal to the slot's index
    std::string username;   // as the login settled it; never empty
    std::string session;    // the session key of the login packet
    float x = 0, y = 0, z = 0;   // last reported position; the spawn at login
    float yaw = 0, pitch = 0;    // last reported rotation; 0 at login
    bool levelSent = false; // set once the level went out; never cleared
    std::string ip;         // dotted IPv4 address at login
    // The clients that were sent this player's ADD_PLAYER and are still
    // connected: its departure is told to each of them, level or not.
    std::bitset<CLIENT_SLOTS> announcedTo;
};
