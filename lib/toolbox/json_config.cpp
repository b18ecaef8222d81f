/*
 * Keeps one parsed cJSON object in memory between open and free: key reads and writes touch only
 * that object, and storage is reached when the file is opened and when pending changes are written
 * back at free. The typed reads share one template that falls back on the typed writes to store a
 * default, so a mere read can make the file due for rewriting. A handle goes through alloc, one
 * open, the key calls and one free, in that order. The single-key functions run that whole
 * sequence on each call.
 */
#include "toolbox/json_config.h"

#include "core/check.h"
#include "core/memmgr.h"
#include "core/record.h"
#include "storage/storage.h"
#include "toolbox/load_limit.h"

#include <cJSON.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Keeps the storage record open for one scope, so that an early return still balances the open
// with a close. Copying is deleted because a second destructor would close the record once too
// often.
struct StorageRecord {
    Storage* storage = mivo::record_open(records::storage);
    StorageRecord() = default;
    StorageRecord(const StorageRecord&) = delete;
    StorageRecord& operator=(const StorageRecord&) = delete;
    ~StorageRecord() {
        mivo_record_close(RECORD_STORAGE);
    }
};

// Owns one file object for a scope. read_file leaves through several returns and relies on this
// destructor at each of them.
struct FileHandle {
    File* file;
    explicit FileHandle(Storage* storage) : file(storage_file_alloc(storage)) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        storage_file_free(file);
    }
};

// The root is null before an open and after one that failed, so a key call in either state is a
// caller's error and is caught here, before cJSON gets the null root.
void check_usable(const JsonConfig* config, const char* key) {
    mivo_assert(config != nullptr && config->root != nullptr && key != nullptr);
}

// Text after the value: only blanks, or the zero byte older writers added.
bool only_padding(const char* from, const char* to) {
    // The range is half open: when from equals to, nothing follows the value and the answer is
    // true.
    for(; from < to; from++) {
        if(*from != ' ' && *from != '\t' && *from != '\r' && *from != '\n' && *from != '\0')
            return false;
    }
    return true;
}

// Returns an object that the caller must delete, or null. {"a":1} followed by a line end is
// accepted; {"a":1} followed by x is refused, as is [1], which parses but is no object.
cJSON* parse_object(const std::string& text) {
    const char* end = nullptr;
    // Parsing goes by length, so the text needs no terminator. The final false lets cJSON accept
    // text after the value; end then points behind the value, and only_padding judges the rest.
    cJSON* root = cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, false);
    // Keys cannot be stored in an array or a plain value: such content is
    // as unusable as garbage.
    if(root != nullptr &&
       (!cJSON_IsObject(root) || !only_padding(end, text.data() + text.size()))) {
        cJSON_Delete(root);
        root = nullptr;
    }
    return root;
}

// Takes over item: either branch hands it to the root, which frees it later, so the caller must
// not delete it.
void set_member(JsonConfig* config, const char* key, cJSON* item) {
    // Null means that cJSON could not allocate the node; stopping here keeps a lost setting from
    // passing as a successful write.
    mivo_check(item != nullptr);
    // The lookup is needed because cJSON_AddItemToObject does not look for an existing key: it
    // would append a second member of the same name, and reads would go on finding the first.
    if(cJSON_GetObjectItemCaseSensitive(config->root, key) != nullptr) {
        cJSON_ReplaceItemInObjectCaseSensitive(config->root, key, item);
    } else {
        cJSON_AddItemToObject(config->root, key, item);
    }
    // Set without comparing values, so storing the value a key already has still causes a rewrite
    // at free.
    config->write_pending = true;
}

// A float as the shortest decimal that reads back as the same float, so
// that 0.1f is stored as 0.1 and not as 0.10000000149011612.
double float_to_double(float value) {
    // The shortest form of a float, sign and exponent included, fits well within 32 characters.
    // One byte is kept back from to_chars, which writes no terminator, for the zero that strtod
    // needs.
    char text[32];
    auto result = std::to_chars(text, text + sizeof(text) - 1, value);
    if(result.ec != std::errc())
        return value;
    *result.ptr = '\0';
    return std::strtod(text, nullptr);
}

} // namespace

// call_once lets several threads allocate their first handles at the same time and still installs
// the hooks a single time.
extern "C" void json_config_init_hooks(void) {
    static std::once_flag once;
    std::call_once(once, [] {
        // cJSON copies the two function pointers, so this struct may end with the lambda.
        cJSON_Hooks hooks = {memmgr_malloc, memmgr_free};
        cJSON_InitHooks(&hooks);
    });
}

// Zero-filled memory means no path, no root and nothing pending, which is the state
// json_config_open asserts on entry.
extern "C" JsonConfig* json_config_alloc(void) {
    json_config_init_hooks();
    auto* config = static_cast<JsonConfig*>(memmgr_calloc(1, sizeof(JsonConfig)));
    mivo_check(config != nullptr);
    return config;
}

namespace {

// A settings file larger than this is not ours; its replacement is not
// taken either.
constexpr size_t max_file_size = 64 * 1024;

// Judges a leftover replacement with the parser that read_file uses, so what is accepted here is
// content the second read can parse.
bool usable_json(const uint8_t* data, size_t size, void*) {
    cJSON* root = parse_object(std::string(reinterpret_cast<const char*>(data), size));
    // cJSON_Delete accepts null, so refused content needs no branch of its own.
    cJSON_Delete(root);
    return root != nullptr;
}

// Reads and parses the file, creating it when absent. Error when it cannot
// be opened or read now (the heap too full for it included); otherwise
// *root is the object, or null for an empty or unusable file.
JsonConfigStatus read_file(Storage* storage, const char* path, cJSON** root) {
    *root = nullptr;
    FileHandle handle(storage);
    // Since an absent file is created here, a first start arrives at the size test with zero bytes
    // and ends as Missing, not as Error.
    if(!storage_file_open(handle.file, path, FSAM_READ_WRITE, FSOM_OPEN_ALWAYS))
        return JsonConfigStatusError;
    uint64_t size = storage_file_size(handle.file);
    // Missing, unlike Error, also makes json_config_open look for a replacement left beside the
    // file.
    if(size == 0)
        return JsonConfigStatusMissing;
    // Too large to be ours: unusable, like any other file that is not. Ours
    // but more than the heap has room for now: this read fails, and the file
    // must not be begun again empty.
    if(!load_limit_check("JsonConfig", path, size, max_file_size))
        return size > max_file_size ? JsonConfigStatusMissing : JsonConfigStatusError;
    // The size has passed both limits by now: 65536 bytes are still within the bound, 65537 are
    // not.
    std::string text(size, '\0');
    // A short read must be an Error. Parsing the cut text would most likely fail and count as
    // Missing, and free would then write an empty object over good settings.
    if(storage_file_read(handle.file, text.data(), text.size()) != text.size())
        return JsonConfigStatusError;
    *root = parse_object(text);
    return *root != nullptr ? JsonConfigStatusOk : JsonConfigStatusMissing;
}

} // namespace

// Error and Missing part ways here. After Error the root stays null and nothing is pending, so
// free leaves the file alone; after Missing an empty object is installed and marked pending, so
// free writes it.
extern "C" JsonConfigStatus json_config_open(JsonConfig* config, const char* path) {
    mivo_assert(config != nullptr && path != nullptr);
    mivo_assert(config->file_path == nullptr && config->root == nullptr);
    // Copied because free needs the path for the write-back, when the caller's string may be gone.
    config->file_path = memmgr_strdup(path);

    StorageRecord record;
    JsonConfigStatus status = read_file(record.storage, path, &config->root);
    // A reset while the file was being replaced leaves the whole new content
    // beside it.
    if(status == JsonConfigStatusMissing &&
       storage_file_replace_recover(record.storage, path, max_file_size, usable_json, nullptr)) {
        // A good second read turns Missing into Ok, so the caller is not told that the content was
        // recovered.
        status = read_file(record.storage, path, &config->root);
    }
    if(status == JsonConfigStatusError) {
        cJSON_Delete(config->root);
        config->root = nullptr;
        return status;
    }
    // The empty object lets the key calls run and take their defaults. Marking it pending makes
    // free write it even when no key was ever set.
    if(config->root == nullptr) {
        config->root = cJSON_CreateObject();
        mivo_check(config->root != nullptr);
        config->write_pending = true;
    }
    return status;
}

// The handle is gone after this call even when the result is Error, and the changes that could not
// be written go with it.
extern "C" JsonConfigStatus json_config_free(JsonConfig* config) {
    mivo_assert(config != nullptr);
    JsonConfigStatus status = JsonConfigStatusOk;
    if(config->write_pending && config->root != nullptr) {
        // The text is allocated through the installed hooks and belongs to this function, hence
        // the cJSON_free once it has been written.
        char* text = cJSON_Print(config->root);
        mivo_check(text != nullptr);
        StorageRecord record;
        // Replaced whole: a reset at any moment leaves the old or the new text.
        if(!storage_file_replace(record.storage, config->file_path, text, std::strlen(text)))
            status = JsonConfigStatusError;
        cJSON_free(text);
    }
    if(config->root != nullptr)
        cJSON_Delete(config->root);
    memmgr_free(config->file_path);
    memmgr_free(config);
    return status;
}

namespace {

// The value of key when it has the expected JSON type; otherwise the default
// (when there is one) is stored back and handed out.
template <typename Out, typename Default, typename Has, typename Get, typename Put>
JsonConfigStatus read_value(JsonConfig* config, const char* key, Out* out,
                            const Default* default_value, Has has, Get get, Put put) {
    check_usable(config, key);
    mivo_assert(out != nullptr);
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(config->root, key);
    // The item may be null here: the cJSON type tests answer false for null, so an absent key and
    // a value of another type take the same route.
    if(has(item)) {
        get(item, out);
        return JsonConfigStatusOk;
    }
    // The default goes in through the typed write, which marks the handle pending. The status is
    // Missing this time, and Ok when the same key is read again.
    if(default_value != nullptr)
        put(config, key, out, default_value);
    return JsonConfigStatusMissing;
}

} // namespace

// A fraction or an oversized number is still a number and gives Ok: cJSON cuts 2.9 to 2 and holds
// 3000000000 at 2147483647 in valueint.
extern "C" JsonConfigStatus json_config_read_int(JsonConfig* config, const char* key, int32_t* out,
                                                 const int32_t* default_value) {
    return read_value(
        config, key, out, default_value, [](const cJSON* i) { return cJSON_IsNumber(i) != 0; },
        [](const cJSON* i, int32_t* o) { *o = i->valueint; },
        [](JsonConfig* c, const char* k, int32_t* o, const int32_t* d) {
            json_config_write_int(c, k, *d);
            *o = *d;
        });
}

// The stored double is narrowed to a float; a 0.1f written by json_config_write_number is stored
// as 0.1 and narrows to 0.1f again.
extern "C" JsonConfigStatus json_config_read_number(JsonConfig* config, const char* key, float* out,
                                                    const float* default_value) {
    return read_value(
        config, key, out, default_value, [](const cJSON* i) { return cJSON_IsNumber(i) != 0; },
        [](const cJSON* i, float* o) { *o = static_cast<float>(i->valuedouble); },
        [](JsonConfig* c, const char* k, float* o, const float* d) {
            json_config_write_number(c, k, *d);
            *o = *d;
        });
}

// JSON true and false both count as the type. A stored 0 or 1 is a number, so it gives Missing and
// is replaced by the default, if any.
extern "C" JsonConfigStatus json_config_read_bool(JsonConfig* config, const char* key, bool* out,
                                                  const bool* default_value) {
    return read_value(
        config, key, out, default_value, [](const cJSON* i) { return cJSON_IsBool(i) != 0; },
        [](const cJSON* i, bool* o) { *o = cJSON_IsTrue(i); },
        [](JsonConfig* c, const char* k, bool* o, const bool* d) {
            json_config_write_bool(c, k, *d);
            *o = *d;
        });
}

// The default is the text pointer itself: null means no default, while an empty text is a default
// like any other.
extern "C" JsonConfigStatus json_config_read_str(JsonConfig* config, const char* key,
                                                 MivoString* out, const char* default_value) {
    return read_value(
        config, key, out, default_value, [](const cJSON* i) { return cJSON_IsString(i) != 0; },
        [](const cJSON* i, MivoString* o) { mivo_string_set_str(o, i->valuestring); },
        [](JsonConfig* c, const char* k, MivoString* o, const char* d) {
            json_config_write_str(c, k, d);
            mivo_string_set_str(o, d);
        });
}

// cJSON keeps numbers as doubles, which hold every int32_t exactly, so nothing is rounded on the
// way in.
extern "C" JsonConfigStatus json_config_write_int(JsonConfig* config, const char* key,
                                                  int32_t value) {
    check_usable(config, key);
    set_member(config, key, cJSON_CreateNumber(value));
    return JsonConfigStatusOk;
}

extern "C" JsonConfigStatus json_config_write_number(JsonConfig* config, const char* key,
                                                     float value) {
    check_usable(config, key);
    set_member(config, key, cJSON_CreateNumber(float_to_double(value)));
    return JsonConfigStatusOk;
}

extern "C" JsonConfigStatus json_config_write_bool(JsonConfig* config, const char* key,
                                                   bool value) {
    check_usable(config, key);
    set_member(config, key, cJSON_CreateBool(value));
    return JsonConfigStatusOk;
}

// cJSON_CreateString copies the text, so value need not outlive the call.
extern "C" JsonConfigStatus json_config_write_str(JsonConfig* config, const char* key,
                                                  const char* value) {
    check_usable(config, key);
    mivo_assert(value != nullptr);
    set_member(config, key, cJSON_CreateString(value));
    return JsonConfigStatusOk;
}

// An absent key is not an error: cJSON then removes nothing, the result is still Ok, and free
// rewrites the file all the same.
extern "C" JsonConfigStatus json_config_delete(JsonConfig* config, const char* key) {
    check_usable(config, key);
    cJSON_DeleteItemFromObjectCaseSensitive(config->root, key);
    config->write_pending = true;
    return JsonConfigStatusOk;
}

namespace {

// set_default serves only the failed open: without a root the typed read cannot run, so the
// default goes straight to out and is not stored. After a good open the read handles the default
// itself.
template <typename Out, typename Default, typename Read, typename SetDefault>
JsonConfigStatus read_single(const char* path, const char* key, Out* out, Default default_value,
                             Read read, SetDefault set_default) {
    mivo_assert(path != nullptr && key != nullptr && out != nullptr);
    JsonConfig* config = json_config_alloc();
    JsonConfigStatus status = json_config_open(config, path);
    if(status == JsonConfigStatusError) {
        if(default_value != nullptr)
            set_default(out, default_value);
    } else {
        status = read(config, key, out, default_value);
    }
    // This free is also what writes a default that the read has just stored. Its own status is
    // dropped, so a failed write does not change what the caller is told about the read.
    json_config_free(config);
    return status;
}

// The typed write only changes the object in memory. The file is replaced in the final free, which
// is why that status is the one returned.
template <typename Value, typename Write>
JsonConfigStatus write_single(const char* path, const char* key, Value value, Write write) {
    mivo_assert(path != nullptr && key != nullptr);
    JsonConfig* config = json_config_alloc();
    if(json_config_open(config, path) == JsonConfigStatusError) {
        // With a null root this free only releases memory, so a file that could not be read is not
        // overwritten.
        json_config_free(config);
        return JsonConfigStatusError;
    }
    write(config, key, value);
    return json_config_free(config);
}

} // namespace

// Not purely a read: when the key is absent and a default is given, the file is replaced before
// the call returns.
extern "C" JsonConfigStatus json_config_read_single_int(const char* path, const char* key,
                                                        int32_t* out,
                                                        const int32_t* default_value) {
    return read_single(path, key, out, default_value, json_config_read_int,
                       [](int32_t* o, const int32_t* d) { *o = *d; });
}

extern "C" JsonConfigStatus json_config_read_single_number(const char* path, const char* key,
                                                           float* out, const float* default_value) {
    return read_single(path, key, out, default_value, json_config_read_number,
                       [](float* o, const float* d) { *o = *d; });
}

extern "C" JsonConfigStatus json_config_read_single_str(const char* path, const char* key,
                                                        MivoString* out,
                                                        const char* default_value) {
    return read_single(path, key, out, default_value, json_config_read_str,
                       [](MivoString* o, const char* d) { mivo_string_set_str(o, d); });
}

// Each call parses and replaces the whole file, so several keys are cheaper to set through one
// handle.
extern "C" JsonConfigStatus json_config_write_single_int(const char* path, const char* key,
                                                         int32_t value) {
    return write_single(path, key, value, json_config_write_int);
}

extern "C" JsonConfigStatus json_config_write_single_number(const char* path, const char* key,
                                                            float value) {
    return write_single(path, key, value, json_config_write_number);
}

extern "C" JsonConfigStatus json_config_write_single_str(const char* path, const char* key,
                                                         const char* value) {
    // Checked ahead of the open, which would already have created an absent file.
    mivo_assert(value != nullptr);
    return write_single(path, key, value, json_config_write_str);
}
