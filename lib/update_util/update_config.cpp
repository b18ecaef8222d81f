/*
 * Checks an update bundle before it is armed and writes the file that points update-on-boot at its
 * manifest. The load parses the manifest, makes its paths full, tests version, target, stage size
 * and checksum, and finally looks for the named images; the first failed test decides the result.
 * An UpdateConfig has one file handle, used for manifest and stage in turn, so the first must be
 * closed before the second is opened. Writing the pointer does not repeat these checks, so it
 * needs an OK from the load first.
 */
#include "update_util/update_config.h"

#include "core/check.h"
#include "core/log.h"
#include "core/memmgr_allocator.h"
#include "core/record.h"
#include "mivo_hal_version.h"
#include "toolbox/crc32_calc.h"
#include "toolbox/crc32_calc_file.h"
#include "toolbox/path.h"

#include <cstring>
#include <iterator>

#define TAG "Updater"

struct UpdateConfig {
    Storage* storage;
    File* file;
    UpdateManifest* config;
};

namespace {

// A path update-on-boot can follow: on a volume, and short enough for the
// pointer file.
bool bootable_path(const char* path) {
    size_t len = std::strlen(path);
    if(len == 0 || len > UPDATE_POINTER_PATH_MAX)
        return false;
    // The slash after the volume is part of the match, so "/external/a" is refused while "/ext/a"
    // passes.
    return std::strncmp(path, "/ext/", 5) == 0 || std::strncmp(path, "/bkp/", 5) == 0;
}

// An entry that climbs out of the manifest's folder (or names a root of
// its own) is not a file of the bundle.
bool leaves_folder(const char* entry) {
    if(*entry == '/')
        return true;
    // Walks the entry part by part: "a/../b" yields "a", then "..", and is refused. Names such as
    // "..." or "..a" pass because the length must be exactly 2. A doubled slash just yields an
    // empty part.
    for(const char* part = entry; *part != '\0';) {
        const char* end = std::strchr(part, '/');
        const size_t len = end != nullptr ? static_cast<size_t>(end - part) : std::strlen(part);
        if(len == 2 && part[0] == '.' && part[1] == '.')
            return true;
        part += len;
        if(*part == '/')
            ++part;
    }
    return false;
}

// Drives both the folder check and the existence check, so a new image path has to be added here
// to be covered by either.
constexpr UpdateManifestPath manifest_images[] = {
    UpdateManifestPathStage, UpdateManifestPathResources, UpdateManifestPath917,
    UpdateManifestPath917Radio, UpdateManifestPathDfu};

// Indexed by the numeric value of UpdateConfigValidation, so the texts must stay in enum order:
// "Stage missing" is entry 4, as is UpdateConfigValidationStageMissing.
constexpr const char* validation_texts[] = {
    "OK",
    "Manifest path invalid",
    "Manifest folder not found",
    "Manifest invalid",
    "Stage missing",
    "Stage integrity error",
    "Manifest pointer create error",
    "Manifest pointer check error",
    "Target mismatch",
    "Outdated manifest version",
    "Unspecified error",
};

} // namespace

extern "C" {

const char* update_config_validation_get_error_str(UpdateConfigValidation validation) {
    size_t index = static_cast<size_t>(validation);
    return index < std::size(validation_texts) ? validation_texts[index] : "Unknown error code";
}

UpdateConfig* update_config_alloc(void) {
    UpdateConfig* c = mivo_new<UpdateConfig>();
    c->storage = mivo::record_open(records::storage);
    c->file = storage_file_alloc(c->storage);
    c->config = updater_manifest_alloc();
    return c;
}

void update_config_free(UpdateConfig* c) {
    mivo_check(c != nullptr);
    // Released in reverse order of allocation: the file was allocated from the storage record, so
    // it goes before the record is closed.
    updater_manifest_free(c->config);
    storage_file_free(c->file);
    mivo_record_close(RECORD_STORAGE);
    mivo_delete(c);
}

UpdateManifest* update_config_get_manifest(UpdateConfig* c) {
    mivo_check(c != nullptr);
    // The manifest stays owned by c and is gone after update_config_free.
    return c->config;
}

UpdateConfigValidation update_config_load(UpdateConfig* c, const char* manifest_path) {
    mivo_check(c != nullptr && manifest_path != nullptr);
    MivoString* folder = mivo_string_alloc();
    path_extract_dirname(manifest_path, folder);
    UpdateConfigValidation result = UpdateConfigValidationOK;
    // Runs once; each break jumps to the shared release of folder below, with result already set
    // and the file closed.
    do {
        // The path test comes first, so a path update-on-boot could not follow is not opened and
        // gets the same result as a failed open.
        if(!bootable_path(manifest_path) ||
           !storage_file_open(c->file, manifest_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
            MIVO_LOG_E(TAG, "Failed to open manifest '%s'", manifest_path);
            storage_file_close(c->file);
            result = UpdateConfigValidationManifestPathInvalid;
            break;
        }
        // Update-on-boot reads at most 2047 bytes of it.
        if(!updater_manifest_init_from_file(c->config, c->file)) {
            MIVO_LOG_E(TAG, "Failed to read manifest '%s'", manifest_path);
            storage_file_close(c->file);
            result = UpdateConfigValidationManifestInvalid;
            break;
        }
        storage_file_close(c->file);
        const char* outside = nullptr;
        // Has to run on the entries as written in the manifest: once prefixed they may start with
        // a slash, which leaves_folder refuses. Empty entries pass; if several leave the folder,
        // the last one is logged.
        for(UpdateManifestPath which : manifest_images) {
            const char* entry = mivo_string_get_cstr(updater_manifest_get_path(c->config, which));
            if(leaves_folder(entry))
                outside = entry;
        }
        if(outside != nullptr) {
            MIVO_LOG_E(TAG, "Manifest names %s outside its folder %s", outside,
                       mivo_string_get_cstr(folder));
            result = UpdateConfigValidationManifestInvalid;
            break;
        }
        updater_manifest_prefix_paths(c->config, mivo_string_get_cstr(folder));
        // Fetched only after the prefixing, which replaces the string's contents and could leave
        // an earlier pointer stale.
        const char* stage =
            mivo_string_get_cstr(updater_manifest_get_path(c->config, UpdateManifestPathStage));
        MIVO_LOG_I(TAG, "Updater stage from manifest: %s", stage);

        if(updater_manifest_get_version(c->config) != 1) {
            MIVO_LOG_E(TAG, "Manifest version mismatch: expected %d, got %lu", 1,
                       static_cast<unsigned long>(updater_manifest_get_version(c->config)));
            result = UpdateConfigValidationOutdatedManifestVersion;
            break;
        }
        if(updater_manifest_get_target(c->config) != mivo_hal_version_get_hw_target()) {
            MIVO_LOG_E(TAG, "Target mismatch: manifest for '%u', device is '%u'",
                       static_cast<unsigned>(updater_manifest_get_target(c->config)),
                       static_cast<unsigned>(mivo_hal_version_get_hw_target()));
            result = UpdateConfigValidationTargetMismatch;
            break;
        }
        // Prefixing skips empty entries, so a manifest without a stage still shows as empty text
        // here rather than as the bare folder.
        if(*stage == '\0') {
            MIVO_LOG_E(TAG, "Stage path is empty in manifest");
            result = UpdateConfigValidationStageMissing;
            break;
        }
        if(!storage_file_open(c->file, stage, FSAM_READ, FSOM_OPEN_EXISTING)) {
            MIVO_LOG_E(TAG, "Failed to open stage file %s", stage);
            storage_file_close(c->file);
            result = UpdateConfigValidationStageMissing;
            break;
        }
        // Update-on-boot loads a stage of 1 byte to 2 MiB only.
        uint64_t stage_size = storage_file_size(c->file);
        if(stage_size == 0) {
            MIVO_LOG_E(TAG, "Stage file %s is empty", stage);
            storage_file_close(c->file);
            result = UpdateConfigValidationStageMissing;
            break;
        }
        if(stage_size > UPDATE_STAGE_MAX_SIZE) {
            MIVO_LOG_E(TAG, "Stage file %s is too big: %llu bytes", stage,
                       static_cast<unsigned long long>(stage_size));
            storage_file_close(c->file);
            result = UpdateConfigValidationStageIntegrityError;
            break;
        }
        uint32_t crc = crc32_calc_file(c->file, nullptr, nullptr);
        storage_file_close(c->file);
        // A missing checksum field reads as 0, so the comparison then fails unless the stage's
        // checksum is itself 0.
        uint32_t expected = updater_manifest_get_updater_stage_crc32(c->config);
        if(crc != expected) {
            MIVO_LOG_E(TAG, "Stage %s CRC mismatch: expected %08lX, got %08lX", stage,
                       static_cast<unsigned long>(expected), static_cast<unsigned long>(crc));
            result = UpdateConfigValidationStageIntegrityError;
            break;
        }
        // The update stage installs what the session file asks for: an image
        // it cannot find would be a half-done update after the reset.
        for(UpdateManifestPath which : manifest_images) {
            const char* image = mivo_string_get_cstr(updater_manifest_get_path(c->config, which));
            // Empty entries are optional images and are skipped. The break leaves just this inner
            // loop, which is enough because nothing else is checked after it.
            if(*image != '\0' && !storage_file_exists(c->storage, image)) {
                MIVO_LOG_E(TAG, "Image missing from the bundle: %s", image);
                result = UpdateConfigValidationManifestInvalid;
                break;
            }
        }
    } while(false);
    mivo_string_free(folder);
    return result;
}

bool update_config_write_pointer_file(Storage* storage, const char* manifest_path) {
    mivo_check(storage != nullptr && manifest_path != nullptr);
    MIVO_LOG_D(TAG, "Saving '%s' to pointer file", manifest_path);
    // This test and the next run before the pointer file is touched, so a refused path leaves an
    // existing pointer as it was.
    if(!bootable_path(manifest_path)) {
        MIVO_LOG_E(TAG, "Manifest path '%s' cannot be used at boot", manifest_path);
        return false;
    }
    if(!storage_file_exists(storage, manifest_path)) {
        MIVO_LOG_E(TAG, "Manifest path '%s' does not exist", manifest_path);
        return false;
    }
    File* file = storage_file_alloc(storage);
    // Creating the file anew drops an earlier pointer, so from here on a failure ends with the
    // pointer removed, not with the old one restored.
    bool ok = storage_file_open(file, UPDATE_POINTER_FILE_PATH, FSAM_WRITE, FSOM_CREATE_ALWAYS);
    if(!ok) {
        MIVO_LOG_E(TAG, "Failed to open pointer file %s for writing: %s", UPDATE_POINTER_FILE_PATH,
                   storage_file_get_error_desc(file));
    } else {
        size_t len = std::strlen(manifest_path);
        // Just the path's bytes are written, with no terminator or newline, and a short count is a
        // failure.
        if(storage_file_write(file, manifest_path, len) != len) {
            MIVO_LOG_E(TAG, "Failed to write to pointer file %s: %s", UPDATE_POINTER_FILE_PATH,
                       storage_file_get_error_desc(file));
            ok = false;
        }
    }
    storage_file_free(file);
    // A pointer cut short could name another file at the next boot: none
    // at all is the safe state.
    if(!ok)
        storage_simply_remove(storage, UPDATE_POINTER_FILE_PATH);
    return ok;
}

} // extern "C"
