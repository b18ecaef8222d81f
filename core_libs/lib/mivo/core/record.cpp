/**
 * @file record.cpp
 * The record registry. The table is serialised by one mutex; openers wait
 * for creation outside it, on the entry's event flag.
 */
#include "core/record.h"

#include "core/check.h"
#include "core/event_flag.h"
#include "core/kernel.h"
#include "core/mutex.h"

#include "core/memmgr_allocator.h"

#include <functional>
#include <string_view>
#include <unordered_map>

namespace {

constexpr uint32_t kRecordFlagCreated = 1U << 0;

struct MivoRecordData {
    MivoEventFlag* flags; /**< bit 0: created */
    void* data;
    size_t holders_count; /**< opens not yet closed, waiting openers included */
};

struct MivoRecord {
    MivoMutex* mutex;
    // Keyed by the caller's name text, compared by content.
    std::unordered_map<std::string_view, MivoRecordData, std::hash<std::string_view>,
                       std::equal_to<std::string_view>,
                       MivoHeapAllocator<std::pair<const std::string_view, MivoRecordData>>>
        records;
};

MivoRecord* mivo_record = nullptr;

class RegistryLock {
  public:
    RegistryLock() {
        mivo_check(mivo_mutex_acquire(mivo_record->mutex, MivoWaitForever) == MivoStatusOk);
    }
    ~RegistryLock() {
        mivo_check(mivo_mutex_release(mivo_record->mutex) == MivoStatusOk);
    }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;
};

void check_ready(const char* name) {
    mivo_check(mivo_record);
    mivo_check(name);
}

/** The entry of name, made when missing. Registry lock held. */
MivoRecordData& record_data_get_or_make(const char* name) {
    auto found = mivo_record->records.find(name);
    if(found != mivo_record->records.end()) {
        return found->second;
    }
    MivoRecordData data = {mivo_event_flag_alloc(), nullptr, 0};
    return mivo_record->records.emplace(name, data).first->second;
}

} // namespace

extern "C" {

void mivo_record_init(void) {
    mivo_check(mivo_record == nullptr);
    mivo_record = mivo_new<MivoRecord>();
    mivo_record->mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
}

void mivo_record_create(const char* name, void* data) {
    check_ready(name);
    RegistryLock lock;
    MivoRecordData& record = record_data_get_or_make(name);
    // The created bit, not the pointer, tells a second create: the data may
    // well be null.
    mivo_check((mivo_event_flag_get(record.flags) & kRecordFlagCreated) == 0);
    record.data = data;
    mivo_event_flag_set(record.flags, kRecordFlagCreated);
}

void* mivo_record_open(const char* name) {
    check_ready(name);
    MivoEventFlag* flags;
    {
        RegistryLock lock;
        MivoRecordData& record = record_data_get_or_make(name);
        record.holders_count++;
        flags = record.flags;
    }
    // The entry cannot go while we are counted as a holder.
    uint32_t result = mivo_event_flag_wait(flags, kRecordFlagCreated,
                                           MivoFlagWaitAny | MivoFlagNoClear, MivoWaitForever);
    mivo_check(result == kRecordFlagCreated);

    RegistryLock lock;
    return mivo_record->records.find(name)->second.data;
}

bool mivo_record_open_timeout(const char* name, uint32_t timeout_ms, void** data) {
    check_ready(name);
    mivo_check(data);
    MivoEventFlag* flags;
    {
        RegistryLock lock;
        MivoRecordData& record = record_data_get_or_make(name);
        record.holders_count++;
        flags = record.flags;
    }
    const uint32_t result = mivo_event_flag_wait(
        flags, kRecordFlagCreated, MivoFlagWaitAny | MivoFlagNoClear, mivo_ms_to_ticks(timeout_ms));

    RegistryLock lock;
    auto found = mivo_record->records.find(name);
    mivo_check(found != mivo_record->records.end());
    if(result == kRecordFlagCreated ||
       (mivo_event_flag_get(found->second.flags) & kRecordFlagCreated) != 0) {
        *data = found->second.data;
        return true;
    }
    found->second.holders_count--;
    // An entry nobody waits for any more and that was never created goes,
    // so that the name does not look as if it existed.
    if(found->second.holders_count == 0) {
        mivo_event_flag_free(found->second.flags);
        mivo_record->records.erase(found);
    }
    return false;
}

void mivo_record_close(const char* name) {
    check_ready(name);
    RegistryLock lock;
    auto found = mivo_record->records.find(name);
    mivo_check(found != mivo_record->records.end());
    mivo_check(found->second.holders_count > 0);
    found->second.holders_count--;
}

bool mivo_record_destroy(const char* name) {
    check_ready(name);
    RegistryLock lock;
    auto found = mivo_record->records.find(name);
    mivo_check(found != mivo_record->records.end());
    if(found->second.holders_count != 0) {
        return false;
    }
    mivo_event_flag_free(found->second.flags);
    mivo_record->records.erase(found);
    return true;
}

bool mivo_record_exists(const char* name) {
    check_ready(name);
    RegistryLock lock;
    return mivo_record->records.find(name) != mivo_record->records.end();
}

} // extern "C"
