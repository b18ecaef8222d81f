/*
 * Holds one update manifest, parsed from JSON in memory or from an open file, as numbers and owned
 * strings. Missing or wrongly typed fields do not fail the parse; they become 0 or empty text, and
 * judging them is left to the caller. Paths start out as written in the JSON, and
 * updater_manifest_prefix_paths then joins them to a folder in place, so it must run just once per
 * parse. Strings handed out by the getters still belong to the manifest and do not outlive it.
 */
#include "update_util/update_manifest.h"

#include "core/check.h"
#include "core/memmgr.h"
#include "core/memmgr_allocator.h"
#include "toolbox/json_config.h"
#include "toolbox/load_limit.h"
#include "toolbox/path.h"

#include <cjson/cJSON.h>

struct UpdateManifest {
    uint32_t version;
    uint32_t updater_stage_crc32;
    MivoString* updater_stage;
    MivoString* updater_resources;
    MivoString* updater_sil_fw;
    MivoString* updater_sil_radio_fw;
    MivoString* updater_dfu;
    MivoString* update_name;
    uint8_t target;
};

namespace {

uint32_t number(const cJSON* root, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    // The negated comparison rejects NaN along with zero and negatives. A missing key gives a null
    // item, which cJSON_IsNumber refuses.
    if(!cJSON_IsNumber(item) || !(item->valuedouble > 0))
        return 0;
    // Converting a double outside the range of uint32_t is undefined, so large values are capped
    // first; 2.9 is in range and becomes 2.
    if(item->valuedouble >= 4294967295.0)
        return UINT32_MAX;
    return static_cast<uint32_t>(item->valuedouble);
}

void text(const cJSON* root, const char* key, MivoString* out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    // Setting "" for a missing key also clears what an earlier parse left.
    mivo_string_set_str(out, cJSON_IsString(item) ? item->valuestring : "");
}

} // namespace

extern "C" {

UpdateManifest* updater_manifest_alloc(void) {
    UpdateManifest* m = mivo_new<UpdateManifest>();
    m->version = 0;
    m->updater_stage_crc32 = 0;
    m->target = 0;
    m->updater_stage = mivo_string_alloc();
    m->updater_resources = mivo_string_alloc();
    m->updater_sil_fw = mivo_string_alloc();
    m->updater_sil_radio_fw = mivo_string_alloc();
    m->updater_dfu = mivo_string_alloc();
    m->update_name = mivo_string_alloc();
    return m;
}

void updater_manifest_free(UpdateManifest* m) {
    if(m == nullptr)
        return;
    // Must name the same strings as updater_manifest_alloc, or one left out would leak.
    for(MivoString* s : {m->updater_stage, m->updater_resources, m->updater_sil_fw,
                         m->updater_sil_radio_fw, m->updater_dfu, m->update_name}) {
        mivo_string_free(s);
    }
    mivo_delete(m);
}

bool updater_manifest_init_from_memory(UpdateManifest* m, const uint8_t* data, size_t size) {
    mivo_check(m != nullptr && data != nullptr && size > 0);
    // cJSON's blocks come from the system heap, as everywhere in the firmware.
    json_config_init_hooks();
    cJSON* root = cJSON_ParseWithLength(reinterpret_cast<const char*>(data), size);
    // Nothing in m has been changed yet, so a failed parse keeps the earlier contents.
    if(root == nullptr)
        return false;
    m->version = number(root, "version");
    m->target = static_cast<uint8_t>(number(root, "target"));
    m->updater_stage_crc32 = number(root, "updater_stage_crc32");
    text(root, "updater_stage", m->updater_stage);
    text(root, "updater_resources", m->updater_resources);
    text(root, "updater_sil_fw", m->updater_sil_fw);
    text(root, "updater_sil_radio_fw", m->updater_sil_radio_fw);
    text(root, "updater_dfu", m->updater_dfu);
    text(root, "update_name", m->update_name);
    cJSON_Delete(root);
    return true;
}

bool updater_manifest_init_from_file(UpdateManifest* m, File* file) {
    mivo_check(m != nullptr && file != nullptr);
    uint64_t size = storage_file_size(file);
    // One byte is added to both size and limit because the buffer below also holds a closing zero;
    // the file itself is still measured against UPDATE_MANIFEST_MAX_SIZE.
    if(size == 0 ||
       !load_limit_check("Updater", "update manifest", size + 1, UPDATE_MANIFEST_MAX_SIZE + 1))
        return false;
    auto* buffer = static_cast<uint8_t*>(memmgr_malloc(static_cast<size_t>(size) + 1));
    // Reads from the file's current position, so the file has to be at its start or the count
    // falls short of size.
    bool ok = storage_file_read(file, buffer, static_cast<size_t>(size)) == size;
    buffer[size] = 0;
    if(ok)
        ok = updater_manifest_init_from_memory(m, buffer, static_cast<size_t>(size));
    memmgr_free(buffer);
    return ok;
}

void updater_manifest_prefix_paths(UpdateManifest* m, const char* folder) {
    mivo_check(m != nullptr && folder != nullptr);
    // The update_name string is left out and stays as read.
    for(MivoString* s : {m->updater_stage, m->updater_resources, m->updater_sil_fw,
                         m->updater_sil_radio_fw, m->updater_dfu}) {
        // Empty must stay empty, since update_config_load takes it to mean that the manifest names
        // no such image.
        if(mivo_string_empty(s))
            continue;
        MivoString* full = mivo_string_alloc();
        path_concat(folder, mivo_string_get_cstr(s), full);
        mivo_string_set(s, full);
        mivo_string_free(full);
    }
}

const MivoString* updater_manifest_get_path(UpdateManifest* m, UpdateManifestPath path) {
    mivo_check(m != nullptr);
    switch(path) {
        case UpdateManifestPathStage:
            return m->updater_stage;
        case UpdateManifestPathResources:
            return m->updater_resources;
        case UpdateManifestPath917:
            return m->updater_sil_fw;
        case UpdateManifestPath917Radio:
            return m->updater_sil_radio_fw;
        case UpdateManifestPathDfu:
            return m->updater_dfu;
        // A value outside the enum gives null, unlike a listed path absent from the manifest,
        // which gives an empty string.
        default:
            return nullptr;
    }
}

uint8_t updater_manifest_get_target(UpdateManifest* m) {
    mivo_check(m != nullptr);
    return m->target;
}

uint32_t updater_manifest_get_version(UpdateManifest* m) {
    mivo_check(m != nullptr);
    return m->version;
}

uint32_t updater_manifest_get_updater_stage_crc32(UpdateManifest* m) {
    mivo_check(m != nullptr);
    return m->updater_stage_crc32;
}

const char* updater_manifest_get_update_name(UpdateManifest* m) {
    mivo_check(m != nullptr);
    return mivo_string_get_cstr(m->update_name);
}

} // extern "C"
