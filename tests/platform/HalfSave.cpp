// Starts to replace the file named by its argument through AtomicFile, then
// ends the process on the spot, as a kill would: no destructor runs, so the
// temporary file stays behind. Exits 0 when the write got that far.
#include "platform/AtomicFile.h"

#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    platform::AtomicFile file(argv[1]);
    const bool written = file.open() && file.write("half a world");
    std::_Exit(written ? 0 : 1);
}
