// The turn-off picture of the front display.
#pragma once

#include "gui_modules/widget.h"

typedef struct SoftOffAnimation SoftOffAnimation;

/** Under the GUI lock: starts the animation once on root. */
SoftOffAnimation* soft_off_animation_alloc(Widget* root);
/** Under the GUI lock. */
void soft_off_animation_free(SoftOffAnimation* animation);
