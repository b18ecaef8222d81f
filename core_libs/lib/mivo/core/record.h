/**
 * @file record.h
 * The record registry: a global table from names to the objects services
 * publish. Opening a name blocks until it has been created; a record can be
 * destroyed only while nobody holds it.
 *
 * Names are kept by reference: pass constant texts.
 *
 * C++ code opens a record through its mivo::Record constant, which binds the
 * name to the type of what the record holds, so no caller casts.
 */
#pragma once

#include "core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Creates the registry; called once by mivo_init. */
void mivo_record_init(void);

/** Publishes data (may be null: the record then only tells that its service
 *  is up) and releases every waiting opener. Creating a name twice halts. */
void mivo_record_create(const char* name, void* data);

/** Counts one more holder and waits without limit until the record exists. */
void* mivo_record_open(const char* name);

/** As mivo_record_open, but gives up after timeout_ms: then *data is left
 *  alone, nobody is counted and false is returned. For callers that must
 *  stay responsive when the record's service never comes up. */
bool mivo_record_open_timeout(const char* name, uint32_t timeout_ms, void** data);
/** Counts one holder less. */
void mivo_record_close(const char* name);

/** False while the record has holders (waiting openers included). */
bool mivo_record_destroy(const char* name);

/** True once the name has been created or is being waited for. */
bool mivo_record_exists(const char* name);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus

namespace mivo {

/** A record's name with the type of the object published under it; each
 *  service declares one beside its record name. */
template <typename T> struct Record { const char* name; };

/** mivo_record_open, typed: waits until the record exists. */
template <typename T> T* record_open(Record<T> record) {
    return static_cast<T*>(mivo_record_open(record.name));
}

/** mivo_record_close for a record opened through its constant. */
template <typename T> void record_close(Record<T> record) {
    mivo_record_close(record.name);
}

} // namespace mivo

#endif
