// What the test sources of the GUI modules share.
#pragma once

#include "core/check.h"

namespace gui_modules_test {

/** Exit code of a process that halted, for death tests. */
constexpr int kHalt = MIVO_HOST_HALT_EXIT_CODE;

} // namespace gui_modules_test
