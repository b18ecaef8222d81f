#include "toolbox/pipe.h"
