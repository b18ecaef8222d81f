/**
 * @file json_config.h
 * Small settings files: one flat JSON object per file, opened as a whole,
 * read and changed key by key with defaults, and written back on free only
 * when something changed. No file stays open between calls.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "core/mivo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

struct cJSON;

typedef struct {
    char* file_path;    /**< owned copy of the path */
    struct cJSON* root; /**< the parsed object; null when the open failed */
    bool write_pending; /**< the object differs from the file */
} JsonConfig;

typedef enum {
    JsonConfigStatusOk = 0,
    /** The key or the file content was absent or unusable; a default took its place. */
    JsonConfigStatusMissing = 1,
    /** Opening, reading or writing the file failed. */
    JsonConfigStatusError = 2,
} JsonConfigStatus;

JsonConfig* json_config_alloc(void);

/** Opens (creating when absent) and parses the file. Empty, unparsable or
 *  non-object content gives an empty object and Missing; a storage failure
 *  gives Error and leaves the handle with no object (only free may follow).
 *  Halts when the handle was opened before or an argument is null. */
JsonConfigStatus json_config_open(JsonConfig* config, const char* path);

/** Writes the object back when pending (Error when that fails), then frees
 *  the handle in every case. */
JsonConfigStatus json_config_free(JsonConfig* config);

/* Reads: Ok when the key holds a value of the type. Otherwise Missing; with
 * a default, the default is stored under the key (replacing a value of
 * another type) and put in out; without one, out is left as it was. */
JsonConfigStatus json_config_read_int(JsonConfig* config, const char* key, int32_t* out,
                                      const int32_t* default_value);
JsonConfigStatus json_config_read_number(JsonConfig* config, const char* key, float* out,
                                         const float* default_value);
JsonConfigStatus json_config_read_bool(JsonConfig* config, const char* key, bool* out,
                                       const bool* default_value);
JsonConfigStatus json_config_read_str(JsonConfig* config, const char* key, MivoString* out,
                                      const char* default_value);

/* Writes replace any value under the key and mark the handle pending. */
JsonConfigStatus json_config_write_int(JsonConfig* config, const char* key, int32_t value);
JsonConfigStatus json_config_write_number(JsonConfig* config, const char* key, float value);
JsonConfigStatus json_config_write_bool(JsonConfig* config, const char* key, bool value);
JsonConfigStatus json_config_write_str(JsonConfig* config, const char* key, const char* value);

/** Removes the key when present; marks the handle pending. */
JsonConfigStatus json_config_delete(JsonConfig* config, const char* key);

/* One key in one call: open, read, free; the read's status. When the open
 * fails: Error, and out set to the default when one is given. */
JsonConfigStatus json_config_read_single_int(const char* path, const char* key, int32_t* out,
                                             const int32_t* default_value);
JsonConfigStatus json_config_read_single_number(const char* path, const char* key, float* out,
                                                const float* default_value);
JsonConfigStatus json_config_read_single_str(const char* path, const char* key, MivoString* out,
                                             const char* default_value);

/* Open, write, free; the free's status (Error when the open fails). */
JsonConfigStatus json_config_write_single_int(const char* path, const char* key, int32_t value);
JsonConfigStatus json_config_write_single_number(const char* path, const char* key, float value);
JsonConfigStatus json_config_write_single_str(const char* path, const char* key, const char* value);

/** Makes cJSON allocate from the system heap. Done by json_config_alloc;
 *  code that uses cJSON directly before any settings file is opened calls
 *  it first, so that nothing is freed into the wrong heap. */
void json_config_init_hooks(void);

#ifdef __cplusplus
}
#endif
