/*
 * Checks the MD5 and SHA-256 file helpers, in both their raw and their string forms, against the
 * md5sum and sha256sum tools run on the same file from the host side. The reference digests are
 * taken first, then one file handle is passed through each helper in turn. A second test covers
 * paths that cannot be read as a file.
 */
#include "toolbox/md5_calc.h"
#include "toolbox/sha256_calc.h"

#include "storage/storage.h"
#include "toolbox_files_env.h"

#include <array>
#include <cstdio>

using storage_test::run_as;

namespace {

// md5sum and sha256sum on the host file are the reference.
std::string tool_digest(const char* tool, const std::string& host_file) {
    std::string command = std::string(tool) + " '" + host_file + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if(pipe == nullptr)
        return "<popen failed>";
    std::array<char, 256> buf{};
    std::string out;
    size_t n;
    while((n = fread(buf.data(), 1, buf.size(), pipe)) > 0)
        out.append(buf.data(), n);
    pclose(pipe);
    // The tools print the digest, a space and then the file name. If a tool fails, the text has
    // the wrong length and the size checks in the test stop it before any comparison.
    return out.substr(0, out.find(' '));
}

std::string hex(const unsigned char* bytes, size_t size) {
    std::string out;
    // Two digits and the terminating zero. The bytes are unsigned, so 0xFF prints as "ff" and is
    // not sign-extended.
    char two[3];
    for(size_t i = 0; i < size; i++) {
        std::snprintf(two, sizeof(two), "%02x", bytes[i]);
        out += two;
    }
    return out;
}

class DigestFile : public ToolboxFilesTest, public testing::WithParamInterface<size_t> {};

TEST_P(DigestFile, MatchesMd5sumAndSha256sum) {
    std::string path = make_file("data.bin", GetParam(), static_cast<uint32_t>(GetParam()));
    std::string host = storage_test::host_path(path);
    std::string md5_expected = tool_digest("md5sum", host);
    std::string sha_expected = tool_digest("sha256sum", host);
    ASSERT_EQ(md5_expected.size(), 32u);
    ASSERT_EQ(sha_expected.size(), 64u);
    run_as("test", [&] {
        File* file = storage_file_alloc(storage);
        // Starts as a failure so that success has to be written by the call.
        FS_Error error = FSE_INTERNAL;
        unsigned char md5[MD5_CALC_DIGEST_SIZE];
        unsigned char sha[SHA256_CALC_DIGEST_SIZE];
        EXPECT_TRUE(md5_calc_file(file, path.c_str(), md5, &error));
        EXPECT_EQ(error, FSE_OK);
        EXPECT_EQ(hex(md5, sizeof(md5)), md5_expected);
        // The helper closes the file it opened, which lets the same handle serve the next calls.
        EXPECT_FALSE(storage_file_is_open(file));
        EXPECT_TRUE(sha256_calc_file(file, path.c_str(), sha, nullptr));
        EXPECT_EQ(hex(sha, sizeof(sha)), sha_expected);

        MivoString* text = mivo_string_alloc();
        EXPECT_TRUE(md5_string_calc_file(file, path.c_str(), text, &error));
        EXPECT_EQ(mivo_string_get_cstr(text), md5_expected);
        EXPECT_TRUE(sha256_string_calc_file(file, path.c_str(), text, &error));
        EXPECT_EQ(mivo_string_get_cstr(text), sha_expected);
        mivo_string_free(text);
        storage_file_free(file);
        return 0;
    });
}

// Sizes just below, at and above 512 and 32768 catch mistakes where a read ends exactly on a block
// or leaves a short rest.
INSTANTIATE_TEST_SUITE_P(Sizes, DigestFile,
                         testing::Values(0, 1, 511, 512, 513, 32767, 32768, 32769, 100000),
                         testing::PrintToStringParamName());

TEST_F(ToolboxFilesTest, DigestOfMissingFileFails) {
    std::string path = dir + "/missing.bin";
    run_as("test", [&] {
        File* file = storage_file_alloc(storage);
        FS_Error error = FSE_OK;
        unsigned char digest[SHA256_CALC_DIGEST_SIZE] = {0xAA};
        EXPECT_FALSE(md5_calc_file(file, path.c_str(), digest, &error));
        EXPECT_EQ(error, FSE_NOT_EXIST);
        // On failure a raw digest buffer stays untouched, while the string form below clears its
        // old text.
        EXPECT_EQ(digest[0], 0xAA);
        error = FSE_OK;
        MivoString* text = mivo_string_alloc_set_str("stale");
        EXPECT_FALSE(sha256_string_calc_file(file, path.c_str(), text, &error));
        EXPECT_EQ(error, FSE_NOT_EXIST);
        EXPECT_STREQ(mivo_string_get_cstr(text), "");
        EXPECT_FALSE(md5_string_calc_file(file, dir.c_str(), text, nullptr))
            << "a folder is not a file";
        mivo_string_free(text);
        storage_file_free(file);
        return 0;
    });
}

} // namespace
