/*
 * Binds the shared digest templates to MD5 with reads of 512 bytes, so the buffer does not grow
 * with the file.
 */
#include "toolbox/md5_calc.h"

#include "digest_calc_file_i.h"

extern "C" bool md5_calc_file(File* file, const char* path,
                              unsigned char output[MD5_CALC_DIGEST_SIZE], FS_Error* file_error) {
    return digest_calc_file<GNUTLS_DIG_MD5, MD5_CALC_DIGEST_SIZE, 512>(file, path, output,
                                                                       file_error);
}

// A failed read still leaves 32 digits in output, so only the returned value tells whether they
// cover the whole file.
extern "C" bool md5_string_calc_file(File* file, const char* path, MivoString* output,
                                     FS_Error* file_error) {
    return digest_string_calc_file<GNUTLS_DIG_MD5, MD5_CALC_DIGEST_SIZE, 512>(file, path, output,
                                                                              file_error);
}
