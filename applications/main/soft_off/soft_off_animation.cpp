// The turn-off picture, drawn as an image of the animation's file until
// animated images are part of the widget set.
#include "gui_modules/image.h"
#include "soft_off/soft_off.h"
#include "soft_off_i.h"

struct SoftOffAnimation {
    Image* image;
};

SoftOffAnimation* soft_off_animation_alloc(Widget* root) {
    auto* animation = new SoftOffAnimation{};
    animation->image = image_alloc(root);
    image_set_source(animation->image, SOFT_OFF_ANIMATION_PATH);
    return animation;
}

void soft_off_animation_free(SoftOffAnimation* animation) {
    image_free(animation->image);
    delete animation;
}
