/**
 * @file thread_list.h
 * A snapshot of every kernel task with the figures a process monitor
 * shows. Refreshing the same list again updates each task's processor share
 * since the previous refresh and drops the tasks that have gone.
 */
#pragma once

#include "core/base.h"
#include "core/thread.h"

#ifdef __cplusplus
#include "core/memmgr_allocator.h"

#include <unordered_map>
#include <vector>

extern "C" {
#endif

typedef struct {
    MivoThreadId thread;
    const char* app_id;      /**< the item's own copy */
    const char* name;        /**< the item's own copy of the kernel task name */
    uint32_t priority;       /**< current priority, inherited raises included */
    uintptr_t stack_address; /**< lowest address of the stack */
    size_t heap;             /**< bytes held according to the heap trace, 0 untraced */
    uint32_t stack_size;     /**< bytes */
    uint32_t stack_min_free; /**< bytes of stack never used so far */
    const char* state;
    float cpu; /**< percent since the previous refresh */
    uint32_t counter_previous;
    uint32_t counter_current;
    uint32_t tick;        /**< tick of the refresh that last saw the task */
    uint32_t task_number; /**< tells a new task apart from a gone one at the same id */
} MivoThreadListItem;

typedef struct MivoThreadList MivoThreadList;

MivoThreadList* mivo_thread_list_alloc(void);
/** Frees every item and the list; halts on NULL. */
void mivo_thread_list_free(MivoThreadList* list);
/** Halts on NULL. */
size_t mivo_thread_list_size(MivoThreadList* list);
/** Halts when the index is not below the size. */
MivoThreadListItem* mivo_thread_list_get_at(MivoThreadList* list, size_t index);
/** The item of the thread, or a new zero-filled one appended. */
MivoThreadListItem* mivo_thread_list_get_or_insert(MivoThreadList* list, MivoThreadId thread);

/** Refreshes the list from the kernel with the scheduler suspended, so all
 *  figures belong to the same instant. Halts on NULL and in an interrupt.
 *  False (list unchanged) when the snapshot could not be taken. */
bool mivo_thread_enumerate(MivoThreadList* list);

/** Takes the total run time and the interrupt time of a refresh, drops the
 *  items not seen at `tick` and works out every other item's share. */
void mivo_thread_list_process(MivoThreadList* list, uint32_t runtime, uint32_t tick);

/** Share of the time between the last two refreshes spent in interrupts
 *  (a fraction, 0 when no time has passed). */
float mivo_thread_list_get_isr_time(MivoThreadList* list);

/** "Running", "Ready", "Blocked", "Suspended", "Deleted", "Invalid", or
 *  "?" for any other kernel task state. */
const char* mivo_thread_state_name(int state);

#ifdef __cplusplus
}

struct MivoThreadList {
    std::vector<MivoThreadListItem*, MivoHeapAllocator<MivoThreadListItem*>> items;
    std::unordered_map<MivoThreadId, MivoThreadListItem*, std::hash<MivoThreadId>,
                       std::equal_to<MivoThreadId>,
                       MivoHeapAllocator<std::pair<const MivoThreadId, MivoThreadListItem*>>>
        search;
    uint32_t runtime_previous;
    uint32_t runtime_current;
    uint32_t isr_previous;
    uint32_t isr_current;
};
#endif
