// Scene manager: scene table, per-scene data and the stack of scene ids.
#include "scene_manager_i.h"

#include <cstdlib>

#include "core/check.h"

namespace {

// Moves an application between scenes by keeping a stack of scene ids whose last element is the
// current one. Each move runs the exit handler while the old scene is still on top, changes the
// stack, then runs the enter handler with the new scene on top. Handlers can therefore ask for
// their own scene data, which is given out only to the current scene. Events go to the top scene,
// and a Back event it does not handle becomes a step back.
SceneManager* scene_manager_checked(SceneManager* manager) {
    mivo_check(manager);
    return manager;
}

// Ids index both the scene table and the data array, so entry points that take a new id check it
// before any handler runs.
void scene_manager_check_id(const SceneManager* manager, uint32_t scene_id) {
    mivo_check(scene_id < manager->scene_count);
}

// Expects an id already in range; a null row in the table halts.
const Scene* scene_manager_scene(const SceneManager* manager, uint32_t scene_id) {
    const Scene* scene = manager->scenes[scene_id];
    mivo_check(scene);
    return scene;
}

// The handlers get the context only; they may move the manager again, so
// nothing of the stack is held across a call.
void scene_manager_enter(SceneManager* manager, uint32_t scene_id) {
    const Scene* scene = scene_manager_scene(manager, scene_id);
    if(scene->enter_callback)
        scene->enter_callback(manager->context);
}

void scene_manager_exit(SceneManager* manager, uint32_t scene_id) {
    const Scene* scene = scene_manager_scene(manager, scene_id);
    if(scene->exit_callback)
        scene->exit_callback(manager->context);
}

// Returns false both when there is no current scene and when the scene has no event handler, so
// the caller sees the event as not handled.
bool scene_manager_send(SceneManager* manager, SceneManagerEvent event) {
    if(manager->scene_id_stack.empty())
        return false;
    const Scene* scene = scene_manager_scene(manager, manager->scene_id_stack.back());
    if(!scene->event_callback)
        return false;
    return scene->event_callback(event, manager->context);
}

} // namespace

extern "C" {

SceneManager* scene_manager_alloc(const Scene* const* scenes, uint32_t scene_count, void* context) {
    mivo_check(scenes);
    mivo_check(scene_count > 0);
    // The table and the context are kept as pointers, so both must stay valid as long as the
    // manager uses them.
    auto* manager = new SceneManager{scenes, nullptr, scene_count, {}, context};
    // Zeroed, so scenes without data keep a NULL entry, which free accepts later.
    manager->scene_data = static_cast<void**>(calloc(scene_count, sizeof(void*)));
    mivo_check(manager->scene_data);
    for(uint32_t i = 0; i < scene_count; i++) {
        // Looking up each scene here also makes a null row halt at allocation and not at the first
        // visit.
        size_t size = scene_manager_scene(manager, i)->data_size;
        if(size == 0)
            continue;
        manager->scene_data[i] = calloc(1, size);
        mivo_check(manager->scene_data[i]);
    }
    return manager;
}

void scene_manager_free(SceneManager* manager) {
    scene_manager_checked(manager);
    // The exit handler must run first, while the stack and the data blocks still exist, as it may
    // fetch its scene data. Scenes below the top have already had their exit call when they were
    // left.
    if(!manager->scene_id_stack.empty())
        scene_manager_exit(manager, manager->scene_id_stack.back());
    manager->scene_id_stack.clear();
    for(uint32_t i = 0; i < manager->scene_count; i++)
        free(manager->scene_data[i]);
    free(manager->scene_data);
    delete manager;
}

uint32_t scene_manager_get_current_scene_id(SceneManager* manager) {
    scene_manager_checked(manager);
    mivo_assert(!manager->scene_id_stack.empty());
    return manager->scene_id_stack.back();
}

const Scene* scene_manager_get_current_scene(SceneManager* manager) {
    scene_manager_checked(manager);
    if(manager->scene_id_stack.empty())
        return nullptr;
    return manager->scenes[manager->scene_id_stack.back()];
}

void* scene_manager_get_scene_data(SceneManager* manager, uint32_t scene_id) {
    scene_manager_checked(manager);
    mivo_check(!manager->scene_id_stack.empty());
    mivo_check(manager->scene_id_stack.back() == scene_id);
    // The block lives as long as the manager and is not cleared between visits, so a scene finds
    // its old values on return. If an id is on the stack twice, both visits share one block.
    return manager->scene_data[scene_id];
}

void scene_manager_next_scene(SceneManager* manager, uint32_t scene_id) {
    scene_manager_checked(manager);
    scene_manager_check_id(manager, scene_id);
    if(!manager->scene_id_stack.empty())
        scene_manager_exit(manager, manager->scene_id_stack.back());
    // Pushed before the enter call so that the new scene is already current inside its handler.
    // Stack {0} with id 2 becomes {0, 2}; an id may appear more than once.
    manager->scene_id_stack.push_back(scene_id);
    scene_manager_enter(manager, scene_id);
}

bool scene_manager_previous_scene(SceneManager* manager) {
    scene_manager_checked(manager);
    if(manager->scene_id_stack.empty())
        return false;
    scene_manager_exit(manager, manager->scene_id_stack.back());
    manager->scene_id_stack.pop_back();
    // The last scene has been exited and popped by now, so false here leaves no current scene,
    // just as with a stack that was empty from the start.
    if(manager->scene_id_stack.empty())
        return false;
    scene_manager_enter(manager, manager->scene_id_stack.back());
    return true;
}

bool scene_manager_handle_custom_event(SceneManager* manager, uint32_t event) {
    scene_manager_checked(manager);
    return scene_manager_send(manager, SceneManagerEvent{SceneManagerEventTypeCustom, event});
}

bool scene_manager_handle_back_event(SceneManager* manager) {
    scene_manager_checked(manager);
    // A handler that changes the scene itself must return true; otherwise the step back below
    // follows on top of its own move.
    if(scene_manager_send(manager, SceneManagerEvent{SceneManagerEventTypeBack, 0}))
        return true;
    return scene_manager_previous_scene(manager);
}

bool scene_manager_has_previous_scene(SceneManager* manager, uint32_t scene_id) {
    scene_manager_checked(manager);
    scene_manager_check_id(manager, scene_id);
    const auto& stack = manager->scene_id_stack;
    for(auto it = stack.rbegin(); it != stack.rend(); ++it)
        if(*it == scene_id)
            return true;
    return false;
}

bool scene_manager_search_and_switch_to_previous_scene(SceneManager* manager, uint32_t scene_id) {
    scene_manager_checked(manager);
    scene_manager_check_id(manager, scene_id);
    if(manager->scene_id_stack.empty())
        return false;
    scene_manager_exit(manager, manager->scene_id_stack.back());
    auto& stack = manager->scene_id_stack;
    stack.pop_back();
    // The current scene is popped before the search, so it does not count as a match for itself.
    // With {0, 1, 2, 3} and id 1, the search covers {0, 1, 2} and stops at found = 2.
    size_t found = stack.size();
    while(found > 0) {
        if(stack[found - 1] == scene_id)
            break;
        found--;
    }
    // Asking for a scene the user never passed through is a program error.
    mivo_assert(found > 0);
    // Cuts the stack to below the match and puts the id back: {0} and then {0, 1} in that example.
    // Scene 2 gets no exit call, having had it when 3 was entered. The check above keeps found - 1
    // from wrapping around.
    stack.resize(found - 1);
    stack.push_back(scene_id);
    scene_manager_enter(manager, scene_id);
    return true;
}

bool scene_manager_replace_current_scene(SceneManager* manager, uint32_t scene_id) {
    scene_manager_checked(manager);
    scene_manager_check_id(manager, scene_id);
    if(manager->scene_id_stack.empty())
        return false;
    scene_manager_exit(manager, manager->scene_id_stack.back());
    // The depth stays the same, so going back later leads to the scene below: {0, 1} with id 2
    // becomes {0, 2}, and Back returns to 0.
    manager->scene_id_stack.back() = scene_id;
    scene_manager_enter(manager, scene_id);
    return true;
}

} // extern "C"
