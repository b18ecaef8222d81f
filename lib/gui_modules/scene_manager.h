/**
 * @file scene_manager.h
 * SceneManager: an application's scene flow. A fixed table of scenes with
 * enter, exit and event handlers and optional private data, and a stack
 * of scene ids that records how the user reached the current scene.
 *
 * Use only on the owning application's thread.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SceneManagerEventTypeCustom = 0,
    SceneManagerEventTypeBack = 1,
    SceneManagerEventTypeTick = 2,
} SceneManagerEventType;

typedef struct {
    SceneManagerEventType type;
    uint32_t event; /**< custom event number, 0 for Back */
} SceneManagerEvent;

typedef void (*SceneEnterCallback)(void* context);
typedef void (*SceneExitCallback)(void* context);
/** Returns true when the scene handled the event. */
typedef bool (*SceneEventCallback)(SceneManagerEvent event, void* context);

/** One row of an application's scene table. */
typedef struct {
    SceneEnterCallback enter_callback;
    SceneExitCallback exit_callback;
    SceneEventCallback event_callback;
    size_t data_size; /**< bytes of private data, 0 for none */
} Scene;

typedef struct SceneManager SceneManager;

/** scenes: scene_count pointers indexed by scene id. The stack starts
 *  empty; no scene is entered. */
SceneManager* scene_manager_alloc(const Scene* const* scenes, uint32_t scene_count, void* context);
/** Exits the current scene (if any) and frees everything. */
void scene_manager_free(SceneManager* manager);

/** The current scene id; halts when no scene is current. */
uint32_t scene_manager_get_current_scene_id(SceneManager* manager);
/** The current scene, NULL when the stack is empty. */
const Scene* scene_manager_get_current_scene(SceneManager* manager);
/** The scene's zero-initialised data block (NULL for data_size 0); the
 *  scene must be the current one. */
void* scene_manager_get_scene_data(SceneManager* manager, uint32_t scene_id);

/** Exits the current scene, pushes scene_id and enters it. */
void scene_manager_next_scene(SceneManager* manager, uint32_t scene_id);
/** Exits and pops the current scene; enters the one below and returns
 *  true, or returns false when none is left. */
bool scene_manager_previous_scene(SceneManager* manager);
/** {Custom, event} to the current scene; false without one. */
bool scene_manager_handle_custom_event(SceneManager* manager, uint32_t event);
/** {Back, 0} to the current scene; when not handled, goes back a scene. */
bool scene_manager_handle_back_event(SceneManager* manager);
/** True when scene_id is anywhere in the stack, the current one included. */
bool scene_manager_has_previous_scene(SceneManager* manager, uint32_t scene_id);
/** Exits and pops the current scene and goes back to the topmost earlier
 *  occurrence of scene_id, which must be in the stack (else halt). */
bool scene_manager_search_and_switch_to_previous_scene(SceneManager* manager, uint32_t scene_id);
/** Exits the current scene and enters scene_id in its place; false with
 *  an empty stack. */
bool scene_manager_replace_current_scene(SceneManager* manager, uint32_t scene_id);

#ifdef __cplusplus
}
#endif
