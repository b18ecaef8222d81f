// Scene manager record; the stack is read by tests.
#pragma once

#include <cstdint>
#include <vector>

#include "scene_manager.h"

struct SceneManager {
    const Scene* const* scenes;
    void** scene_data;
    uint32_t scene_count;
    std::vector<uint32_t> scene_id_stack; // last element: the current scene
    void* context;
};
