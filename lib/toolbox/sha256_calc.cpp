/*
 * Instantiates two shared templates with GnuTLS's SHA-256 and the 32-byte digest size, one giving
 * raw bytes and the other text. Both calls must name the same algorithm and digest size, or the
 * two outputs would describe different digests.
 */
#include "toolbox/sha256_calc.h"

#include "digest_calc_file_i.h"

extern "C" bool sha256_calc_file(File* file, const char* path,
                                 unsigned char output[SHA256_CALC_DIGEST_SIZE],
                                 FS_Error* file_error) {
    return digest_calc_file<GNUTLS_DIG_SHA256, SHA256_CALC_DIGEST_SIZE, 32768>(file, path, output,
                                                                               file_error);
}

extern "C" bool sha256_string_calc_file(File* file, const char* path, MivoString* output,
                                        FS_Error* file_error) {
    return digest_string_calc_file<GNUTLS_DIG_SHA256, SHA256_CALC_DIGEST_SIZE, 32768>(
        file, path, output, file_error);
}
