/**
 * @file thread_list.cpp
 * The thread snapshot behind the "top" command.
 */
#include "core/thread_list.h"

#include "core/check.h"
#include "core/kernel.h"
#include "core/memmgr.h"

#include "FreeRTOS.h"
#include "mivo_hal_interrupt_isr.h"
#include "task.h"

#include <algorithm>
#include <cstring>

namespace {

// Names and application ids are copied: the objects they come from may be
// freed between a refresh and the display of its figures.
void item_set_text(const char** field, const char* text) {
    // A null text is stored as an empty string, so a field is non-null once it has been set.
    // mivo_thread_enumerate relies on this when it reads a null name as the mark of an item just
    // inserted.
    if(text == nullptr)
        text = "";
    if(*field != nullptr && std::strcmp(*field, text) == 0)
        return;
    char* copy = memmgr_strdup(text);
    memmgr_free(const_cast<char*>(*field));
    *field = copy;
}

void item_free(MivoThreadListItem* item) {
    memmgr_free(const_cast<char*>(item->app_id));
    memmgr_free(const_cast<char*>(item->name));
    memmgr_free(item);
}

// A new task created at the address of a gone one starts afresh instead of
// inheriting the old task's counters.
void item_reset(MivoThreadListItem* item, MivoThreadId thread) {
    // The strings go first because the assignment below overwrites their pointers. The item itself
    // keeps its address, so the entries in items and search stay valid.
    memmgr_free(const_cast<char*>(item->app_id));
    memmgr_free(const_cast<char*>(item->name));
    *item = MivoThreadListItem{};
    item->thread = thread;
}

// Ties the suspension to a scope, so each return path resumes the scheduler. Copying is disabled
// because a copy would resume a second time for one suspend.
class SchedulerSuspension {
  public:
    SchedulerSuspension() {
        vTaskSuspendAll();
    }
    ~SchedulerSuspension() {
        (void)xTaskResumeAll();
    }
    SchedulerSuspension(const SchedulerSuspension&) = delete;
    SchedulerSuspension& operator=(const SchedulerSuspension&) = delete;
};

} // namespace

extern "C" {

MivoThreadList* mivo_thread_list_alloc(void) {
    return mivo_new<MivoThreadList>();
}

void mivo_thread_list_free(MivoThreadList* list) {
    mivo_check(list);
    for(MivoThreadListItem* item : list->items)
        item_free(item);
    mivo_delete(list);
}

size_t mivo_thread_list_size(MivoThreadList* list) {
    mivo_check(list);
    return list->items.size();
}

// The item still belongs to the list. The pointer dies when a refresh finds the task gone or the
// list is freed.
MivoThreadListItem* mivo_thread_list_get_at(MivoThreadList* list, size_t index) {
    mivo_check(list);
    mivo_check(index < list->items.size());
    return list->items[index];
}

MivoThreadListItem* mivo_thread_list_get_or_insert(MivoThreadList* list, MivoThreadId thread) {
    mivo_check(list);
    auto found = list->search.find(thread);
    if(found != list->search.end())
        return found->second;
    // Zeroed memory leaves the name null and both counters 0, which later code reads as "no
    // earlier sample".
    auto* item = static_cast<MivoThreadListItem*>(memmgr_calloc(1, sizeof(MivoThreadListItem)));
    item->thread = thread;
    list->items.push_back(item);
    list->search.emplace(thread, item);
    return item;
}

bool mivo_thread_enumerate(MivoThreadList* list) {
    mivo_check(list);
    mivo_check(!mivo_kernel_is_irq_or_masked());

    // Held until return, so no other task can run and delete a thread while its handle is still
    // being used below.
    SchedulerSuspension suspension;
    const uint32_t tick = mivo_get_tick();

    // Room for a few tasks more than counted, in case one is created
    // before the snapshot is taken.
    const UBaseType_t capacity = uxTaskGetNumberOfTasks() + 4;
    auto* status = static_cast<TaskStatus_t*>(memmgr_calloc(capacity, sizeof(TaskStatus_t)));
    if(status == nullptr)
        return false;
    uint32_t runtime = 0;
    const UBaseType_t count = uxTaskGetSystemState(status, capacity, &runtime);
    // Returning here, before any tick is touched, leaves the items and counters of the last
    // refresh as they were.
    if(count == 0) {
        memmgr_free(status);
        return false;
    }

    // Every item counts as gone until the snapshot shows its task, so that
    // two refreshes within one tick still drop the tasks that ended.
    for(MivoThreadListItem* item : list->items)
        item->tick = tick + 1;

    for(UBaseType_t i = 0; i < count; i++) {
        const TaskStatus_t& task = status[i];
        MivoThreadId id = static_cast<MivoThreadId>(task.xHandle);
        MivoThreadListItem* item = mivo_thread_list_get_or_insert(list, id);
        // The kernel gives each created task its own number, while a handle can recur. A differing
        // number under a known handle therefore means another task.
        if(item->name != nullptr && item->task_number != task.xTaskNumber)
            item_reset(item, id);
        item->task_number = task.xTaskNumber;
        item_set_text(&item->app_id, mivo_thread_get_appid(id));
        item_set_text(&item->name, task.pcTaskName);
        item->priority = task.uxCurrentPriority;
        item->stack_address = reinterpret_cast<uintptr_t>(task.pxStackBase);
        const size_t heap = memmgr_heap_get_thread_memory(id);
        item->heap = heap == MEMMGR_THREAD_MEMORY_UNKNOWN ? 0 : heap;
        // The end pointer addresses the last stack word, so one word is added. With 4-byte words,
        // base 0x1000 and end 0x1FFC give 0xFFC + 4 = 4096 bytes.
        item->stack_size = static_cast<uint32_t>(
            reinterpret_cast<const uint8_t*>(task.pxEndOfStack) -
            reinterpret_cast<const uint8_t*>(task.pxStackBase) + sizeof(StackType_t));
        item->stack_min_free = mivo_thread_get_stack_space(id);
        item->state = mivo_thread_state_name(task.eCurrentState);
        // Must come before the new reading is stored. A new item gets 0 here and so shows no load
        // until its second refresh.
        item->counter_previous = item->counter_current;
        item->counter_current = task.ulRunTimeCounter;
        item->tick = tick;
    }
    memmgr_free(status);

    mivo_thread_list_process(list, runtime, tick);
    return true;
}

// Expects the items of living tasks to carry this tick already; any other item is removed and
// freed.
void mivo_thread_list_process(MivoThreadList* list, uint32_t runtime, uint32_t tick) {
    mivo_check(list);
    list->runtime_previous = list->runtime_current;
    list->runtime_current = runtime;
    list->isr_previous = list->isr_current;
    list->isr_current = mivo_hal_interrupt_get_time_in_isr_total();

    // Unsigned differences stay right across one wrap of the 32-bit counters.
    const uint32_t runtime_delta = list->runtime_current - list->runtime_previous;

    auto& items = list->items;
    auto kept = std::remove_if(items.begin(), items.end(), [&](MivoThreadListItem* item) {
        if(item->tick == tick)
            return false;
        // The map entry goes first, since its key is read from the item that is freed next.
        list->search.erase(item->thread);
        item_free(item);
        return true;
    });
    // The slots from kept onward may hold pointers to freed items, so they are cut off without
    // being read.
    items.erase(kept, items.end());

    for(MivoThreadListItem* item : items) {
        item->cpu = 0.0f;
        if(item->counter_previous == 0 || item->counter_current == 0)
            continue;
        if(item->counter_current == item->counter_previous)
            continue;
        if(runtime_delta == 0)
            continue;
        // A percentage of the run time between two refreshes: 250 counts out of 1000 give 25.0.
        const float share = 100.0f *
                            static_cast<float>(item->counter_current - item->counter_previous) /
                            static_cast<float>(runtime_delta);
        // A larger share is dropped, not clamped, so the item shows 0.
        if(share <= 200.0f)
            item->cpu = share;
    }
}

// Returns a fraction, unlike the percentage in cpu: 50 counts out of 1000 give 0.05. Without
// elapsed run time it returns 0 and avoids the division.
float mivo_thread_list_get_isr_time(MivoThreadList* list) {
    mivo_check(list);
    const uint32_t runtime_delta = list->runtime_current - list->runtime_previous;
    if(runtime_delta == 0)
        return 0.0f;
    return static_cast<float>(list->isr_current - list->isr_previous) /
           static_cast<float>(runtime_delta);
}

// The results are string literals, so an item's state is never freed, unlike its name and
// application id.
const char* mivo_thread_state_name(int state) {
    switch(state) {
        case eRunning:
            return "Running";
        case eReady:
            return "Ready";
        case eBlocked:
            return "Blocked";
        case eSuspended:
            return "Suspended";
        case eDeleted:
            return "Deleted";
        case eInvalid:
            return "Invalid";
        default:
            return "?";
    }
}

} // extern "C"
