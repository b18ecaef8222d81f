// The chip's start-up code of the host build: before the firmware's main
// runs, the board state is loaded from the board folder that the launcher
// names. The control link to the launcher starts with the firmware
// (mcu_board_started).
#include <cstdio>
#include <cstdlib>

#include "mcu_board.h"

namespace {

__attribute__((constructor)) void mcu_startup() {
    const char* dir = std::getenv("ORLUME_BOARD_DIR");
    if(dir != nullptr && *dir != '\0' && !mcu_board_open(dir)) {
        std::fprintf(stderr, "board: cannot use the board folder %s\n", dir);
        std::exit(2);
    }
}

} // namespace
