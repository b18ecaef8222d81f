/*
 * A constant record filled in at build time describes the running firmware, and small accessors
 * read fields from it or from a record the caller passes. A null pointer is turned into the
 * built-in record by resolve, so the accessors need no check of their own.
 */
#include "version/version.h"

#include "version/version_build.h"

namespace {

const Version version_firmware = {
    .magic = VERSION_MAGIC,
    .major = VERSION_MAJOR,
    .minor = VERSION_MINOR,
    .git_hash = VERSION_BUILD_GIT_HASH,
    .git_branch = VERSION_BUILD_GIT_BRANCH,
    .build_date = VERSION_BUILD_DATE,
    .version = VERSION_BUILD_VERSION,
    .target = VERSION_TARGET,
    .build_is_dirty = VERSION_BUILD_IS_DIRTY,
    .firmware_origin = VERSION_BUILD_FIRMWARE_ORIGIN,
    .git_origin = VERSION_BUILD_GIT_ORIGIN,
};

const Version* resolve(const Version* version) {
    return version != nullptr ? version : &version_firmware;
}

} // namespace

const Version* version_get(void) {
    // The record has static storage: callers may keep the pointer and must not free it.
    return &version_firmware;
}

const char* version_get_githash(const Version* version) {
    return resolve(version)->git_hash;
}

const char* version_get_gitbranch(const Version* version) {
    return resolve(version)->git_branch;
}

const char* version_get_gitbranchnum(const Version* version) {
    (void)version;
    // The parameter is ignored because the text is the same constant for every record, null
    // included.
    return VERSION_GIT_BRANCH_NUM;
}

const char* version_get_builddate(const Version* version) {
    return resolve(version)->build_date;
}

const char* version_get_version(const Version* version) {
    return resolve(version)->version;
}

uint8_t version_get_target(const Version* version) {
    return resolve(version)->target;
}

bool version_get_dirty_flag(const Version* version) {
    return resolve(version)->build_is_dirty;
}

const char* version_get_firmware_origin(const Version* version) {
    return resolve(version)->firmware_origin;
}

const char* version_get_git_origin(const Version* version) {
    return resolve(version)->git_origin;
}
