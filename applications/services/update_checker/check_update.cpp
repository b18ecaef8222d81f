/**
 * @file check_update.cpp
 * One check on the thread "CheckUpdate": the directory downloaded with the
 * loader, then searched for the configured channel and this target.
 */
#include "update_checker_i.h"

#include "fetch/fetch_loader.h"
#include "storage/storage.h"
#include "toolbox/load_limit.h"
#include "version/version.h"

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/memmgr_allocator.h"
#include "core/record.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Finds out whether the update directory offers another firmware than the running one.
// check_update_start takes the semaphore and starts a worker, which downloads the directory,
// parses it and stores version, URL and SHA-256 under the mutex. The worker collects its outcome
// as status flags; when it stops, the state callback frees the thread, gives the semaphore back
// and hands the flags to callback_done. The semaphore thus admits one worker at a time, while the
// mutex guards the version strings that the service reads.
#define TAG "CheckUpdate"
#define PARSE_TAG "ParseUpdateJson"

namespace {

constexpr uint32_t kThreadStack = 2048;
constexpr uint32_t kLookEveryMs = 100;
// 256 KiB, or 262144 bytes; read_whole adds one for the NUL on both sides of the comparison.
constexpr size_t kMaxDirectoryBytes = 256 * 1024;

// Gives null for a missing key as well as for a value that is not a string, so callers need one
// test. The text belongs to the cJSON tree and dies with it.
const char* text_of(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// Returns the file as NUL-terminated text that the caller frees, or null when it cannot be opened,
// is empty, exceeds the limit or reads short.
char* read_whole(const char* path) {
    auto* storage = mivo::record_open(records::storage);
    File* file = storage_file_alloc(storage);
    char* text = nullptr;
    if(!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        MIVO_LOG_E(PARSE_TAG, "Failed to open file: %s", path);
    } else {
        const uint64_t size = storage_file_size(file);
        // For a file of 1000 bytes the check sees 1001, the size allocated below. It has to
        // precede the narrowing of the 64-bit size to size_t.
        if(size > 0 && load_limit_check(PARSE_TAG, path, size + 1, kMaxDirectoryBytes + 1)) {
            text = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
            if(storage_file_read(file, text, static_cast<size_t>(size)) != size) {
                std::free(text);
                text = nullptr;
            } else {
                text[size] = '\0';
            }
        }
    }
    storage_file_free(file);
    mivo_record_close(RECORD_STORAGE);
    return text;
}

// The version text, or the git hash of a build whose text is "unknown".
const char* check_update_running_version() {
    const Version* version = version_get();
    const char* current = version_get_version(version);
    if(current == nullptr || std::strcmp(current, "unknown") == 0)
        current = version_get_githash(version);
    // With neither a text nor a hash the result is an empty string, so callers can pass it on
    // without a null test.
    return current != nullptr ? current : "";
}

// Does nothing: the thread learns of the end by polling the loader.
void done_callback_wait(FetchLoaderDoneStatus status, void* context) {
    (void)status;
    (void)context;
}

int32_t check_update_thread(void* context) {
    auto* check = static_cast<CheckUpdate*>(context);
    MIVO_LOG_D(TAG, "Start");
    check->status = 0;
    // An empty channel or URL halts; both must be filled in before the first start.
    mivo_check(mivo_string_size(check->channel_id) > 0 && mivo_string_size(check->json_url) > 0);
    const Version* version = version_get();
    // The getters copy this string under the same mutex on the service thread, so the rewrite must
    // hold it.
    mivo_check(mivo_mutex_acquire(check->lock, MivoWaitForever) == MivoStatusOk);
    mivo_string_set_str(check->current_firmware_version, check_update_running_version());
    mivo_mutex_release(check->lock);
    FetchLoader* loader = fetch_loader_alloc();
    fetch_loader_set_done_callback(loader, done_callback_wait, nullptr);
    if(fetch_loader_run(loader, mivo_string_get_cstr(check->json_url),
                        UPDATE_CHECKER_DIRECTORY_PATH)) {
        // The loader's own idle limit ends a stalled download.
        mivo_delay_ms(kLookEveryMs);
        // This loop has no limit of its own, and the loader is freed only after it reports that it
        // is done.
        while(!fetch_loader_is_processing_done(loader))
            mivo_delay_ms(kLookEveryMs);
    }
    fetch_loader_free(loader);
    // Scratch strings of this thread: the parser fills them without the mutex, and they are freed
    // below whether or not it finds a match.
    UpdateCheckerFound found = {mivo_string_alloc(), mivo_string_alloc(), mivo_string_alloc()};
    if(!update_checker_parse_directory(UPDATE_CHECKER_DIRECTORY_PATH,
                                       mivo_string_get_cstr(check->channel_id),
                                       version_get_target(version), &found)) {
        MIVO_LOG_E(TAG, "Failed to parse update JSON");
        check->status |= CheckUpdateStatusError;
    } else {
        // Any difference counts, not only a higher number: with "1.2.0" running, "1.1.0" in the
        // directory is reported as new too. The comparison needs no mutex, because this thread is
        // the one that rewrites the string.
        if(mivo_string_cmp(found.version, check->current_firmware_version) != 0) {
            MIVO_LOG_I(TAG, "New version available: %s", mivo_string_get_cstr(found.version));
            // The three strings change under one hold, so a getter cannot run in the middle of the
            // update. The flag follows, and callback_done is told only after the thread stops,
            // when the strings are in place.
            mivo_check(mivo_mutex_acquire(check->lock, MivoWaitForever) == MivoStatusOk);
            mivo_string_set(check->new_firmware_version, found.version);
            mivo_string_set(check->new_firmware_url, found.url);
            mivo_string_set(check->new_firmware_sha256, found.sha256);
            mivo_mutex_release(check->lock);
            check->status |= CheckUpdateStatusNewVersion;
        } else {
            MIVO_LOG_I(TAG, "No new version available");
            check->status |= CheckUpdateStatusNoNewVersion;
        }
        check->status |= CheckUpdateStatusSuccess;
    }
    mivo_string_free(found.version);
    mivo_string_free(found.url);
    mivo_string_free(found.sha256);
    MIVO_LOG_D(TAG, "Stopping thread");
    return 0;
}

void check_update_state_callback(MivoThread* thread, MivoThreadState state, void* context) {
    auto* check = static_cast<CheckUpdate*>(context);
    // Earlier state changes are ignored; the clean-up belongs to the stop alone.
    if(state != MivoThreadStateStopped)
        return;
    mivo_thread_free(thread);
    // Cleared before the semaphore is released, because check_update_free expects null as soon as
    // it has acquired it.
    check->thread = nullptr;
    mivo_semaphore_release(check->is_processing_semaphore);
    check->status |= CheckUpdateStatusDone;
    if(check->callback_done != nullptr)
        check->callback_done(check->status, check->callback_context);
    MIVO_LOG_D(TAG, "Stop");
}

} // namespace

CheckUpdate* check_update_alloc(void) {
    CheckUpdate* check = mivo_new<CheckUpdate>();
    check->json_url = mivo_string_alloc();
    check->channel_id = mivo_string_alloc();
    // Known from the start, so the settings show it before any check.
    check->current_firmware_version = mivo_string_alloc_set_str(check_update_running_version());
    check->new_firmware_version = mivo_string_alloc_set_str("unknown");
    check->new_firmware_url = mivo_string_alloc();
    check->new_firmware_sha256 = mivo_string_alloc();
    // Starts with its one permit available; a running check is the holder of that permit.
    check->is_processing_semaphore = mivo_semaphore_alloc(1, 1);
    check->lock = mivo_mutex_alloc(MivoMutexTypeNormal);
    return check;
}

void check_update_free(CheckUpdate* check) {
    // The worker's state callback releases the semaphore as its last use.
    mivo_check(mivo_semaphore_acquire(check->is_processing_semaphore, MivoWaitForever) ==
               MivoStatusOk);
    // check_update_start sets the pointer only while it holds the permit, and the state callback
    // clears it before giving the permit back, so it must be null here.
    mivo_check(check->thread == nullptr);
    mivo_semaphore_free(check->is_processing_semaphore);
    mivo_mutex_free(check->lock);
    mivo_string_free(check->json_url);
    mivo_string_free(check->channel_id);
    mivo_string_free(check->current_firmware_version);
    mivo_string_free(check->new_firmware_version);
    mivo_string_free(check->new_firmware_url);
    mivo_string_free(check->new_firmware_sha256);
    mivo_delete(check);
}

bool check_update_start(CheckUpdate* check) {
    // Does not wait: false means that an earlier check still holds the permit, and nothing is
    // started.
    if(mivo_semaphore_acquire(check->is_processing_semaphore, 0) != MivoStatusOk)
        return false;
    check->thread = mivo_thread_alloc_ex(TAG, kThreadStack, check_update_thread, check);
    // Callback and context are set before the start, so that even a worker that ends at once is
    // cleaned up.
    mivo_thread_set_state_callback(check->thread, check_update_state_callback);
    mivo_thread_set_state_context(check->thread, check);
    mivo_thread_start(check->thread);
    return true;
}

extern "C" bool update_checker_parse_directory(const char* path, const char* channel_id,
                                               unsigned target, UpdateCheckerFound* found) {
    char* text = read_whole(path);
    if(text == nullptr)
        return false;
    // cJSON keeps its own copies, so the text can go at once. Malformed JSON gives a null root;
    // the lookups below then yield null, the loops make no pass and the result is false.
    cJSON* root = cJSON_Parse(text);
    std::free(text);
    char want_target[16];
    // Target 7 gives "f7". The longest 32-bit value needs 1 + 10 + 1 = 12 of the 16 bytes.
    std::snprintf(want_target, sizeof(want_target), "f%u", target);
    bool matched = false;
    const cJSON* channel = nullptr;
    const cJSON* channels = cJSON_GetObjectItemCaseSensitive(root, "channels");
    // cJSON_ArrayForEach would walk the members of an object too, so a value that is no array is
    // replaced by null.
    if(!cJSON_IsArray(channels))
        channels = nullptr;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, channels) {
        const char* id = text_of(item, "id");
        if(id != nullptr && std::strcmp(id, channel_id) == 0) {
            MIVO_LOG_D(PARSE_TAG, "Found update channel: %s", id);
            // The first channel with this id decides, even if it has no fitting file and a later
            // duplicate does.
            channel = item;
            break;
        }
    }
    const cJSON* versions = cJSON_GetObjectItemCaseSensitive(channel, "versions");
    if(!cJSON_IsArray(versions))
        versions = nullptr;
    const cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, versions) {
        const char* version = text_of(entry, "version");
        const cJSON* files = cJSON_GetObjectItemCaseSensitive(entry, "files");
        // A malformed entry is passed over instead of failing the whole directory.
        if(version == nullptr || !cJSON_IsArray(files))
            continue;
        const cJSON* file = nullptr;
        cJSON_ArrayForEach(file, files) {
            const char* file_target = text_of(file, "target");
            const char* type = text_of(file, "type");
            const char* url = text_of(file, "url");
            const char* sha256 = text_of(file, "sha256");
            if(file_target == nullptr || type == nullptr || url == nullptr || sha256 == nullptr ||
               std::strcmp(file_target, want_target) != 0 || std::strcmp(type, "update_tar") != 0)
                continue;
            // A later version with a match replaces an earlier one.
            MIVO_LOG_D(PARSE_TAG, "Found update ID: %s", channel_id);
            MIVO_LOG_D(PARSE_TAG, "Found update version: %s", version);
            MIVO_LOG_D(PARSE_TAG, "Found update URL: %s", url);
            MIVO_LOG_D(PARSE_TAG, "Found update SHA256: %s", sha256);
            mivo_string_set_str(found->version, version);
            mivo_string_set_str(found->url, url);
            mivo_string_set_str(found->sha256, sha256);
            matched = true;
            // Ends the search in this version only. If versions A and C have a fitting file and B
            // has none, found holds A, keeps it through B and ends with C.
            break;
        }
    }
    // Comes after the last copy into found, since version, url and sha256 point into this tree.
    cJSON_Delete(root);
    return matched;
}
