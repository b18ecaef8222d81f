// Shared body of the file digests over GnuTLS.
#pragma once

#include "core/check.h"
#include "core/mivo_string.h"
#include "storage/storage.h"

#include <gnutls/crypto.h>

#include <cstddef>
#include <memory>

/** Digests the file at path into output (size bytes) reading block bytes at
 *  a time. Returns false on an open or read failure; `digested` tells
 *  whether output was written (the file opened). */
template <gnutls_digest_algorithm_t algorithm, size_t size, size_t block>
bool digest_calc_file(File* file, const char* path, unsigned char* output, FS_Error* file_error,
                      bool* digested = nullptr) {
    mivo_check(file != nullptr && path != nullptr && output != nullptr);
    if(digested != nullptr)
        *digested = false;
    if(!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        if(file_error != nullptr)
            *file_error = storage_file_get_error(file);
        // A failed open still holds the handle: close it, or the next open
        // through this handle waits for the path forever.
        storage_file_close(file);
        return false;
    }

    gnutls_hash_hd_t hash;
    // Only fails when the algorithm is unavailable, which the build rules out.
    mivo_check(gnutls_hash_init(&hash, algorithm) == 0);
    mivo_check(gnutls_hash_get_len(algorithm) == size);
    auto buffer = std::make_unique<unsigned char[]>(block);
    bool result = true;
    for(;;) {
        size_t read = storage_file_read(file, buffer.get(), block);
        if(storage_file_get_error(file) != FSE_OK) {
            result = false;
            break;
        }
        if(read == 0)
            break;
        gnutls_hash(hash, buffer.get(), read);
    }
    gnutls_hash_deinit(hash, output);
    if(digested != nullptr)
        *digested = true;
    if(file_error != nullptr)
        *file_error = storage_file_get_error(file);
    storage_file_close(file);
    return result;
}

/** Lower-case "%02x" per byte into out. */
inline void digest_to_hex(const unsigned char* digest, size_t size, MivoString* out) {
    static constexpr char digits[] = "0123456789abcdef";
    mivo_string_reset(out);
    for(size_t i = 0; i < size; i++) {
        mivo_string_push_back(out, digits[digest[i] >> 4]);
        mivo_string_push_back(out, digits[digest[i] & 0x0F]);
    }
}

/** The digest of the file at path as lower-case hexadecimal text; the text is
 *  emptied when the file could not be opened. */
template <gnutls_digest_algorithm_t algorithm, size_t size, size_t block>
bool digest_string_calc_file(File* file, const char* path, MivoString* output,
                             FS_Error* file_error) {
    mivo_check(output != nullptr);
    unsigned char digest[size];
    bool digested = false;
    bool result =
        digest_calc_file<algorithm, size, block>(file, path, digest, file_error, &digested);
    if(digested) {
        digest_to_hex(digest, size, output);
    } else {
        mivo_string_reset(output);
    }
    return result;
}
