/**
 * @file device_name.cpp
 * Reading, checking and saving the device name.
 */
#include "device_name.h"

#include "core/check.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/memmgr_allocator.h"
#include "core/mutex.h"
#include "core/record.h"
#include "storage/storage.h"
#include "toolbox/path.h"
#include "toolbox/path_create_dir.h"

#include <cstring>

// Keeps the device name in a file and lets nothing but a valid name in or out. A read validates
// the stored text, tries to recover an interrupted replacement if that fails, and finally falls
// back to the default, which it saves. A change is validated, saved and only then published. The
// object's mutex covers each of these sequences from start to end, and the name itself is not
// cached: every get reads the file.
#define TAG "Name"

// lock serialises file access and the publishing of changes; storage stays open from alloc to
// free.
struct DeviceName {
    MivoMutex* lock;
    MivoPubSub* on_change;
    Storage* storage;
};

namespace {

// Together with ASCII letters and digits this is the full set of permitted characters; the leading
// space belongs to it.
constexpr char allowed_punctuation[] = " !()-_=+;:,.?'|";

// Writes to name only on success, so the caller can try again or fall back after a false. A line
// end counts as a disallowed character: a file holding "Orlume" plus a newline is refused as a
// whole.
bool device_name_read_config(DeviceName* device_name, MivoString* name) {
    File* file = storage_file_alloc(device_name->storage);
    bool ok = false;
    do {
        if(!storage_file_open(file, DEVICE_NAME_FILE_PATH, FSAM_READ, FSOM_OPEN_EXISTING)) {
            MIVO_LOG_W(TAG, "Unable to open file config");
            break;
        }
        const uint64_t size = storage_file_size(file);
        if(size == 0) {
            MIVO_LOG_W(TAG, "File is empty");
            break;
        }
        char buffer[DEVICE_NAME_MAX_LENGTH + 1] = {};
        // At most 20 bytes are read and checked. Of a 25-byte file the first 20 become the name if
        // they are valid, and the rest is ignored.
        const size_t wanted =
            size < DEVICE_NAME_MAX_LENGTH ? static_cast<size_t>(size) : DEVICE_NAME_MAX_LENGTH;
        const size_t got = storage_file_read(file, buffer, wanted);
        if(got == 0) {
            MIVO_LOG_W(TAG, "Unable to read name from file");
            break;
        }
        // Byte by byte, so a 0 in the file is checked rather than ending the
        // text early.
        MivoString* text = mivo_string_alloc();
        for(size_t i = 0; i < got; i++)
            mivo_string_push_back(text, buffer[i]);
        if(!device_name_validate(text, nullptr)) {
            MIVO_LOG_W(TAG, "Disallowed device name in storage");
            mivo_string_free(text);
            break;
        }
        mivo_string_set(name, text);
        mivo_string_free(text);
        ok = true;
    } while(false);
    storage_file_free(file);
    return ok;
}

// Decides for storage_file_replace_recover whether a leftover file may be used. Unlike the normal
// read, it refuses content longer than 20 bytes instead of cutting it; empty content fails in
// device_name_validate.
bool device_name_usable(const uint8_t* data, size_t size, void*) {
    if(size > DEVICE_NAME_MAX_LENGTH)
        return false;
    MivoString* text = mivo_string_alloc();
    for(size_t i = 0; i < size; i++)
        mivo_string_push_back(text, static_cast<char>(data[i]));
    const bool ok = device_name_validate(text, nullptr);
    mivo_string_free(text);
    return ok;
}

// A reset while the file was being replaced leaves the new one beside it.
bool device_name_load_config(DeviceName* device_name, MivoString* name) {
    // Recovery is tried only when the normal read fails, and the file is read again only if
    // recovery succeeded.
    return device_name_read_config(device_name, name) ||
           (storage_file_replace_recover(device_name->storage, DEVICE_NAME_FILE_PATH,
                                         DEVICE_NAME_MAX_LENGTH, device_name_usable, nullptr) &&
            device_name_read_config(device_name, name));
}

bool device_name_save_config(DeviceName* device_name, const MivoString* name) {
    if(path_recursive_create_dir(device_name->storage, DEVICE_NAME_FILE_DIR) != FSE_OK) {
        MIVO_LOG_W(TAG, "Unable to create settings dir");
        return false;
    }
    // Replaced whole: a reset at any moment leaves the old or the new name.
    const bool ok = storage_file_replace(device_name->storage, DEVICE_NAME_FILE_PATH,
                                         mivo_string_get_cstr(name), mivo_string_size(name));
    if(!ok)
        MIVO_LOG_W(TAG, "Unable to write name");
    return ok;
}

void set_error(MivoString* error, const char* text) {
    if(error != nullptr)
        mivo_string_set_str(error, text);
}

} // namespace

extern "C" {

bool device_name_validate_char(char c) {
    const unsigned char byte = static_cast<unsigned char>(c);
    // The 0 must be refused here, because strchr below would match it against the string's own
    // terminator. The unsigned copy keeps bytes such as 0xC3 from looking negative where char is
    // signed.
    if(byte == 0 || byte > 0x7F)
        return false;
    if((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::strchr(allowed_punctuation, c) != nullptr;
}

// Stops at the first problem, so error describes one fault only and stays untouched for a valid
// name. Length is counted in bytes, which equals characters because only ASCII passes. A name of
// three spaces passes the character test but is refused at the end, while "a " is accepted.
bool device_name_validate(const MivoString* name, MivoString* error) {
    mivo_check(name != nullptr);
    const size_t size = mivo_string_size(name);
    if(size == 0) {
        set_error(error, "Name is empty");
        return false;
    }
    if(size > DEVICE_NAME_MAX_LENGTH) {
        if(error != nullptr) {
            mivo_string_printf(error, "Name exceeds %d characters", DEVICE_NAME_MAX_LENGTH);
        }
        return false;
    }
    bool only_spaces = true;
    for(size_t i = 0; i < size; i++) {
        const char c = mivo_string_get_char(name, i);
        if(!device_name_validate_char(c)) {
            if(error != nullptr) {
                const unsigned char byte = static_cast<unsigned char>(c);
                // The text may reach a JSON reply: control bytes and bytes
                // above ASCII are shown by their number.
                if(byte >= 0x20 && byte < 0x7F) {
                    // A # is shown as itself, a tab as 0x09. The byte 0x7F is a control character
                    // too and takes the numeric form.
                    mivo_string_printf(error, "Disallowed character: %c", c);
                } else {
                    mivo_string_printf(error, "Disallowed character: 0x%02X",
                                       static_cast<unsigned>(byte));
                }
            }
            return false;
        }
        if(c != ' ')
            only_spaces = false;
    }
    if(only_spaces) {
        set_error(error, "Name can't consist of only spaces");
        return false;
    }
    return true;
}

DeviceName* device_name_alloc(void) {
    DeviceName* device_name = mivo_new<DeviceName>();
    device_name->lock = mivo_mutex_alloc(MivoMutexTypeNormal);
    device_name->on_change = mivo_pubsub_alloc();
    device_name->storage = mivo::record_open(records::storage);
    return device_name;
}

// Does not take the lock, so nobody may still be using the object or its hub.
void device_name_free(DeviceName* device_name) {
    mivo_check(device_name != nullptr);
    mivo_record_close(RECORD_STORAGE);
    mivo_pubsub_free(device_name->on_change);
    mivo_mutex_free(device_name->lock);
    mivo_delete(device_name);
}

// Always gives the caller a name: if saving the default fails, that is only logged and the next
// call tries again. The first read on a device without a name therefore also writes the file.
void device_name_get(DeviceName* device_name, MivoString* name) {
    mivo_check(device_name != nullptr);
    mivo_check(name != nullptr);
    mivo_check(mivo_mutex_acquire(device_name->lock, MivoWaitForever) == MivoStatusOk);
    if(!device_name_load_config(device_name, name)) {
        mivo_string_set_str(name, DEVICE_NAME_DEFAULT);
        MIVO_LOG_I(TAG, "Default name used");
        if(!device_name_save_config(device_name, name))
            MIVO_LOG_E(TAG, "Failed to save name");
    }
    mivo_check(mivo_mutex_release(device_name->lock) == MivoStatusOk);
}

bool device_name_set(DeviceName* device_name, const MivoString* name, MivoString* error) {
    mivo_check(device_name != nullptr);
    mivo_check(name != nullptr);
    mivo_check(mivo_mutex_acquire(device_name->lock, MivoWaitForever) == MivoStatusOk);
    bool ok = device_name_validate(name, error);
    if(ok) {
        ok = device_name_save_config(device_name, name);
        if(ok) {
            MIVO_LOG_I(TAG, "New name: %s", mivo_string_get_cstr(name));
            // Published with the lock held. A subscriber should take the name from the message,
            // since device_name_get waits for the same lock. The cast only fits the hub's
            // parameter type: the string belongs to the caller and must not be changed.
            mivo_pubsub_publish(device_name->on_change, const_cast<MivoString*>(name));
        } else {
            set_error(error, "Failed to save name");
        }
    }
    mivo_check(mivo_mutex_release(device_name->lock) == MivoStatusOk);
    return ok;
}

MivoPubSub* device_name_get_pubsub(DeviceName* device_name) {
    mivo_check(device_name != nullptr);
    return device_name->on_change;
}

// The object is left alive behind its record. Reading the name here also creates the file with the
// default if no valid name is stored.
void device_name_startup(void) {
    DeviceName* device_name = device_name_alloc();
    mivo_record_create(RECORD_DEVICE_NAME, device_name);
    MivoString* name = mivo_string_alloc();
    device_name_get(device_name, name);
    MIVO_LOG_I(TAG, "Device name: %s", mivo_string_get_cstr(name));
    mivo_string_free(name);
}

} // extern "C"
