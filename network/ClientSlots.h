#pragma once

// The size of the transport's table of connections: client ids run from 0
// to CLIENT_SLOTS - 1. Whatever is indexed by client id (the server's player
// table, the set of clients a player was announced to, the positions an
// outgoing queue holds by sender) takes its size from here.
inline constexpr int CLIENT_SLOTS = 128;
