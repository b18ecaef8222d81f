/**
 * @file version.h
 * The firmware version record. The running firmware carries exactly one,
 * in read-only memory; update files and the update directory carry the
 * same fields.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Marks a version record. */
#define VERSION_MAGIC 0xBE40U
/** Record format number. */
#define VERSION_MAJOR 1U
#define VERSION_MINOR 1U
/** Hardware target number of this board. */
#define VERSION_TARGET 22U
/** Branch number text: this system has no numbered branches. */
#define VERSION_GIT_BRANCH_NUM "0"

typedef struct {
    uint16_t magic;              /**< VERSION_MAGIC */
    uint8_t major;               /**< record format major number */
    uint8_t minor;               /**< record format minor number */
    const char* git_hash;        /**< short commit hash */
    const char* git_branch;      /**< branch name */
    const char* build_date;      /**< "YYYY-MM-DD" */
    const char* version;         /**< version text */
    uint8_t target;              /**< hardware target number */
    bool build_is_dirty;         /**< built with uncommitted changes */
    const char* firmware_origin; /**< who built it (a short word) */
    const char* git_origin;      /**< address of the source repository */
} Version;

/** The running firmware's record. */
const Version* version_get(void);

/** Members of the given record; NULL means the running firmware's. */
const char* version_get_githash(const Version* version);
const char* version_get_gitbranch(const Version* version);
const char* version_get_gitbranchnum(const Version* version);
const char* version_get_builddate(const Version* version);
const char* version_get_version(const Version* version);
uint8_t version_get_target(const Version* version);
bool version_get_dirty_flag(const Version* version);
const char* version_get_firmware_origin(const Version* version);
const char* version_get_git_origin(const Version* version);

#ifdef __cplusplus
}
#endif
