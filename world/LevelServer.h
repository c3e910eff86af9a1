#pragma once

// What a Level needs of the program that serves it: every stored change of a
// cell is handed on so that players see it. The game server implements it;
// levels of other programs have none. Called on the thread that changes the
// level.
class LevelServer {
public:
    virtual ~LevelServer() = default;
    virtual void sendBlockUpdate(int x, int y, int z, int tileId) = 0;
};
