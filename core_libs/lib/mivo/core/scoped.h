/**
 * @file scoped.h
 * C++ holders for firmware code: an open record and an owned string, given
 * back on every path out of a scope.
 */
#pragma once

#ifdef __cplusplus

#include "core/mivo_string.h"
#include "core/record.h"

namespace mivo {

/** A record opened for the holder's lifetime (opening waits until it exists). */
template <typename T> class OpenRecord {
  public:
    explicit OpenRecord(Record<T> record) : name_(record.name), data_(record_open(record)) {}
    ~OpenRecord() {
        mivo_record_close(name_);
    }
    OpenRecord(const OpenRecord&) = delete;
    OpenRecord& operator=(const OpenRecord&) = delete;
    T* get() const {
        return data_;
    }

  private:
    const char* name_;
    T* data_;
};

/** A MivoString owned by the holder. */
class String {
  public:
    String() : s_(mivo_string_alloc()) {}
    ~String() {
        mivo_string_free(s_);
    }
    String(const String&) = delete;
    String& operator=(const String&) = delete;
    MivoString* get() const {
        return s_;
    }
    const char* c_str() const {
        return mivo_string_get_cstr(s_);
    }

  private:
    MivoString* s_;
};

} // namespace mivo

#endif
