/*
 * Maps each Kind to the name the report prints for it.
 */
#include "bench/relay_load/Client.h"

namespace relay_load {

const char* kindName(Kind kind) {
    // The switch has no default, so a compiler that warns on unhandled enumerators flags any Kind
    // added to the enum but not to this list.
    switch (kind) {
        case Kind::Player: return "player";
        case Kind::NeverReader: return "never-reader";
        case Kind::Trickler: return "trickler";
        case Kind::Flooder: return "flooder";
        case Kind::PositionFlooder: return "position flooder";
        case Kind::ChatFlooder: return "chat flooder";
        case Kind::SpawnFlooder: return "spawn flooder";
        case Kind::LimitedReader: return "limited reader";
        case Kind::SlowReader: return "slow reader";
        case Kind::PositionBurst: return "position burst";
        case Kind::Alternator: return "level alternator";
        case Kind::UnknownFlooder: return "unknown-id flooder";
        case Kind::ReloginFlooder: return "relogin flooder";
        case Kind::PreloginFlooder: return "prelogin flooder";
        case Kind::PingFlooder: return "ping flooder";
        case Kind::LevelHoarder: return "level hoarder";
        case Kind::BlockChanger: return "block changer";
        case Kind::Joiner: return "joiner";
        case Kind::ReconnectFlooder: return "reconnect flooder";
        case Kind::LabPlayer: return "lab player";
        case Kind::CarrierPlayer: return "carrier player";
        case Kind::Phone: return "phone";
        case Kind::PacedChatter: return "paced chatter";
        case Kind::Talker: return "talker";
        case Kind::BlockFlooder: return "block flooder";
    }
    // Reached only by a value that matches none of the enumerators, for example one cast from an
    // integer.
    return "?";
}

}  // namespace relay_load
