// Settings application descriptor.
#include "settings_app_descriptor.h"

#include <cstdlib>

#include "core/check.h"

extern "C" {

// The descriptor owns its five strings. A string added to the struct has to be added here, in the
// reset and in the free function, or it is left unallocated, stale or leaked.
SettingsAppDescriptor* settings_app_descriptor_alloc(void) {
    auto* descriptor = static_cast<SettingsAppDescriptor*>(malloc(sizeof(SettingsAppDescriptor)));
    descriptor->front_title = mivo_string_alloc();
    descriptor->back_title = mivo_string_alloc();
    descriptor->menu_extra = mivo_string_alloc();
    descriptor->front_icon = mivo_string_alloc();
    descriptor->back_icon = mivo_string_alloc();
    return descriptor;
}

void settings_app_descriptor_reset(SettingsAppDescriptor* descriptor) {
    mivo_check(descriptor);
    mivo_string_reset(descriptor->front_title);
    mivo_string_reset(descriptor->back_title);
    mivo_string_reset(descriptor->menu_extra);
    mivo_string_reset(descriptor->front_icon);
    mivo_string_reset(descriptor->back_icon);
}

// The strings go first, as their pointers are stored in the descriptor itself.
void settings_app_descriptor_free(SettingsAppDescriptor* descriptor) {
    mivo_check(descriptor);
    mivo_string_free(descriptor->front_title);
    mivo_string_free(descriptor->back_title);
    mivo_string_free(descriptor->menu_extra);
    mivo_string_free(descriptor->front_icon);
    mivo_string_free(descriptor->back_icon);
    free(descriptor);
}

// All four texts are required, and they are checked before the first one is set. menu_extra keeps
// its content here, so a describe function may set it before or after this call.
void settings_app_descriptor_fill(SettingsAppDescriptor* descriptor, const SettingsAppLook* look) {
    mivo_check(descriptor && look);
    mivo_check(look->front_title && look->back_title && look->front_icon && look->back_icon);
    mivo_string_set_str(descriptor->front_title, look->front_title);
    mivo_string_set_str(descriptor->back_title, look->back_title);
    mivo_string_set_str(descriptor->front_icon, look->front_icon);
    mivo_string_set_str(descriptor->back_icon, look->back_icon);
}

// The row's function starts from five empty strings, so a text it does not set is shown empty. The
// descriptor itself is checked by the reset.
void settings_app_descriptor_describe(SettingsAppDescriptor* descriptor,
                                      const SettingsAppDescribeRow* row) {
    mivo_check(row);
    mivo_check(row->describe);
    // A value left by the previous row must never show.
    settings_app_descriptor_reset(descriptor);
    row->describe(descriptor);
}

} // extern "C"
