// The Lottie renderer over librlottie. librlottie has no slots: a slot is
// overridden by patching the document (the "slots" table and every property
// that names the slot with "sid") and loading it again.
#include "lottie_renderer.h"

#include <rlottie.h>

#include <cJSON.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

// The document and the animation are always replaced together, so the text kept here is the one
// the model was built from. The target buffer is borrowed and is not freed with the renderer.
struct LottieRenderer {
    std::string document;
    std::unique_ptr<rlottie::Animation> animation;
    uint32_t* buffer = nullptr;
    uint32_t stride = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

namespace {

std::unique_ptr<rlottie::Animation> lottie_renderer_parse(const std::string& document) {
    // Not cached: a patched document must never be answered from an old model.
    return rlottie::Animation::loadFromData(document, "", "", false);
}

// Replaces the fields of every property that names the slot; true when one did.
bool lottie_renderer_patch_sid(cJSON* node, const char* id, const cJSON* property) {
    // Fields of `property` overwrite those of the same name and the others stay:
    // {"sid":"c1","a":0,"k":1} patched with {"k":2} becomes {"sid":"c1","a":0,"k":2}. The "sid"
    // remains unless the property replaces it, so the slot can be overridden again. A null
    // property still counts as a match but changes nothing.
    bool found = false;
    if(cJSON_IsObject(node)) {
        const cJSON* sid = cJSON_GetObjectItemCaseSensitive(node, "sid");
        if(cJSON_IsString(sid) && std::strcmp(sid->valuestring, id) == 0) {
            found = true;
            for(const cJSON* field = property ? property->child : nullptr; field;
                field = field->next) {
                cJSON* copy = cJSON_Duplicate(field, true);
                // Replacing fails when the node has no field of that name; the copy is then added
                // instead. Either way the node takes over the copy.
                if(!cJSON_ReplaceItemInObjectCaseSensitive(node, field->string, copy))
                    cJSON_AddItemToObject(node, field->string, copy);
            }
        }
    }
    // The recursive call stands left of `||` on purpose: after a first match the other way round
    // would skip the remaining children, and further properties naming the slot would keep their
    // old values.
    if(cJSON_IsObject(node) || cJSON_IsArray(node))
        for(cJSON* child = node->child; child; child = child->next)
            found = lottie_renderer_patch_sid(child, id, property) || found;
    return found;
}

} // namespace

LottieRenderer* lottie_renderer_alloc(void) {
    return new LottieRenderer();
}

void lottie_renderer_free(LottieRenderer* renderer) {
    delete renderer;
}

bool lottie_renderer_load(LottieRenderer* renderer, const char* data, size_t size) {
    // The length is explicit, so the data needs no terminator. Parsing comes before any change, so
    // a bad document leaves the previous one loaded.
    std::string document(data, size);
    auto animation = lottie_renderer_parse(document);
    if(!animation)
        return false;
    renderer->document = std::move(document);
    renderer->animation = std::move(animation);
    return true;
}

bool lottie_renderer_get_info(LottieRenderer* renderer, uint32_t* width, uint32_t* height,
                              float* total_frames, float* duration_s) {
    if(!renderer->animation)
        return false;
    // 60 frames at 30 per second give a duration of 2 seconds. A rate of zero gives a duration of
    // 0 instead of a division by zero.
    size_t w = 0, h = 0;
    renderer->animation->size(w, h);
    *width = uint32_t(w);
    *height = uint32_t(h);
    // librlottie's own duration counts one frame less (the time to the last
    // frame's start); the service wants the whole span, frames / rate.
    const double rate = renderer->animation->frameRate();
    *total_frames = float(renderer->animation->totalFrame());
    *duration_s = rate > 0 ? float(double(renderer->animation->totalFrame()) / rate) : 0.0f;
    return true;
}

bool lottie_renderer_set_target(LottieRenderer* renderer, uint32_t* buffer, uint32_t stride,
                                uint32_t width, uint32_t height) {
    // A stride below the width would make rows overlap. A refused call keeps the earlier target.
    if(!buffer || stride < width)
        return false;
    renderer->buffer = buffer;
    renderer->stride = stride;
    renderer->width = width;
    renderer->height = height;
    return true;
}

bool lottie_renderer_override_slot(LottieRenderer* renderer, const char* slot_text) {
    if(!renderer->animation)
        return false;
    // Bad JSON parses to null, which the object tests below turn into a failure; an empty object
    // is refused too, for lack of a child.
    cJSON* slots = cJSON_Parse(slot_text);
    cJSON* doc = cJSON_Parse(renderer->document.c_str());
    bool ok = cJSON_IsObject(slots) && slots->child && cJSON_IsObject(doc);
    // All slots are patched into a parsed copy of the document, and the first unknown one ends the
    // loop. The override is thus all or nothing: with two slots given and one unknown, neither
    // takes effect.
    for(const cJSON* slot = ok ? slots->child : nullptr; slot && ok; slot = slot->next) {
        bool found = false;
        cJSON* table = cJSON_GetObjectItemCaseSensitive(doc, "slots");
        if(cJSON_IsObject(table) && cJSON_GetObjectItemCaseSensitive(table, slot->string)) {
            cJSON_ReplaceItemInObjectCaseSensitive(table, slot->string,
                                                   cJSON_Duplicate(slot, true));
            found = true;
        }
        // A slot counts as found when it is in the table, when some property names it, or both.
        // The patch runs in each case, since the call stands before `||`.
        const cJSON* property = cJSON_GetObjectItemCaseSensitive(slot, "p");
        found = lottie_renderer_patch_sid(doc, slot->string, property) || found;
        ok = found;
    }
    std::unique_ptr<rlottie::Animation> animation;
    std::string patched;
    if(ok) {
        char* text = cJSON_PrintUnformatted(doc);
        ok = text != nullptr;
        if(text) {
            patched = text;
            cJSON_free(text);
            // The patched text has to load before it may replace the present model.
            animation = lottie_renderer_parse(patched);
            ok = animation != nullptr;
        }
    }
    // Both trees are freed on success and failure alike; deleting a null one does nothing.
    cJSON_Delete(slots);
    cJSON_Delete(doc);
    if(!ok)
        return false;
    // Only here does the renderer change, so every failure above leaves the old animation
    // playable.
    renderer->document = std::move(patched);
    renderer->animation = std::move(animation);
    return true;
}

bool lottie_renderer_draw(LottieRenderer* renderer, uint32_t frame) {
    if(!renderer->animation || !renderer->buffer)
        return false;
    // Clears only the visible pixels of each row and leaves the padding alone: with a width of 160
    // and a stride of 200, 640 bytes are cleared and the next row begins 800 bytes on.
    for(uint32_t y = 0; y < renderer->height; y++)
        std::memset(renderer->buffer + size_t(y) * renderer->stride, 0,
                    size_t(renderer->width) * 4);
    // The surface wants its line length in bytes while the stride is in pixels, hence the factor
    // of 4 for ARGB8888.
    rlottie::Surface surface(renderer->buffer, renderer->width, renderer->height,
                             size_t(renderer->stride) * 4);
    // Renders synchronously, so the frame is complete in the buffer when this returns and can go
    // to the task's callback.
    renderer->animation->renderSync(frame, surface);
    return true;
}
