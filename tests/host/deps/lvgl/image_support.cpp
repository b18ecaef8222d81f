/*
 * Gives the image tests real files to work on: a folder per test, PNG and raw byte writers,
 * repeatable random pixels, and an LVGL drive mapped onto a host folder. HostDirFs::install stores
 * the object's address in the driver, and the callbacks that need the root or the counters get the
 * object back through self(). Open files travel through LVGL as FILE pointers and open folders as
 * DIR pointers. LVGL keeps a pointer to the registered driver, so a HostDirFs must stay alive and
 * in place while its drive is in use.
 */
#include "image_support.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>

namespace lvtest {

// Works only while a test is running, since it reads the current test's info. Parameterised names
// contain slashes, which would mean nested folders, so they become underscores. A second call in
// the same test returns the same path; mkdir then fails harmlessly because the folder exists.
std::string scratch_dir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for(char& c : name)
        if(c == '/')
            c = '_';
    std::string dir = ::testing::TempDir() + "lvgl_" + name + "_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0755);
    return dir;
}

void write_png_rgba(const std::string& path, int w, int h, const std::vector<uint8_t>& rgba) {
    png_image img;
    // libpng's simplified API needs the whole struct zeroed and the version set before use.
    std::memset(&img, 0, sizeof(img));
    img.version = PNG_IMAGE_VERSION;
    img.width = png_uint_32(w);
    img.height = png_uint_32(h);
    img.format = PNG_FORMAT_RGBA;
    // Row stride 0 means tightly packed rows. A failed assertion returns from this helper only, so
    // the calling test carries on.
    ASSERT_TRUE(png_image_write_to_file(&img, path.c_str(), 0, rgba.data(), 0, nullptr))
        << img.message;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    // An empty vector still leaves an empty file behind, which the refused-source tests use.
    if(!bytes.empty()) {
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    std::fclose(f);
}

namespace {

HostDirFs* self(lv_fs_drv_t* drv) {
    return static_cast<HostDirFs*>(drv->user_data);
}

// Mode and path are recorded before the open, so a failed attempt shows them too. Root and path
// are joined without a separator, so the path must bring its own leading slash; with an empty root
// it is an absolute host path. Modes other than plain reading use "r+b", which needs an existing
// file.
void* open_cb(lv_fs_drv_t* drv, const char* path, lv_fs_mode_t mode) {
    HostDirFs* fs = self(drv);
    fs->last_mode = mode;
    fs->last_path = path;
    FILE* f = std::fopen((fs->root + path).c_str(), mode == LV_FS_MODE_RD ? "rb" : "r+b");
    if(f)
        fs->opens++;
    else
        fs->open_failures++;
    return f;
}

lv_fs_res_t close_cb(lv_fs_drv_t*, void* f) {
    return std::fclose(static_cast<FILE*>(f)) == 0 ? LV_FS_RES_OK : LV_FS_RES_HW_ERR;
}

lv_fs_res_t read_cb(lv_fs_drv_t*, void* f, void* buf, uint32_t btr, uint32_t* br) {
    *br = uint32_t(std::fread(buf, 1, btr, static_cast<FILE*>(f)));
    return LV_FS_RES_OK;
}

lv_fs_res_t write_cb(lv_fs_drv_t*, void* f, const void* buf, uint32_t btw, uint32_t* bw) {
    *bw = uint32_t(std::fwrite(buf, 1, btw, static_cast<FILE*>(f)));
    return LV_FS_RES_OK;
}

lv_fs_res_t seek_cb(lv_fs_drv_t*, void* f, uint32_t pos, lv_fs_whence_t whence) {
    int w = whence == LV_FS_SEEK_CUR ? SEEK_CUR : whence == LV_FS_SEEK_END ? SEEK_END : SEEK_SET;
    return std::fseek(static_cast<FILE*>(f), long(pos), w) == 0 ? LV_FS_RES_OK : LV_FS_RES_HW_ERR;
}

lv_fs_res_t tell_cb(lv_fs_drv_t*, void* f, uint32_t* pos) {
    *pos = uint32_t(std::ftell(static_cast<FILE*>(f)));
    return LV_FS_RES_OK;
}

void* dir_open_cb(lv_fs_drv_t* drv, const char* path) {
    return opendir((self(drv)->root + path).c_str());
}

// Skips the two dot entries, so callers see real names only. The end of the folder is an empty
// name with an OK result.
lv_fs_res_t dir_read_cb(lv_fs_drv_t*, void* d, char* fn, uint32_t fn_len) {
    for(;;) {
        dirent* e = readdir(static_cast<DIR*>(d));
        if(!e) {
            fn[0] = '\0';
            return LV_FS_RES_OK;
        }
        if(std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        std::strncpy(fn, e->d_name, fn_len);
        return LV_FS_RES_OK;
    }
}

lv_fs_res_t dir_close_cb(lv_fs_drv_t*, void* d) {
    closedir(static_cast<DIR*>(d));
    return LV_FS_RES_OK;
}

} // namespace

void HostDirFs::install(char letter, const std::string& root_dir) {
    root = root_dir;
    // Clears the whole driver struct, so it has to run before the fields are filled in.
    lv_fs_drv_init(&drv);
    drv.letter = letter;
    drv.open_cb = open_cb;
    drv.close_cb = close_cb;
    drv.read_cb = read_cb;
    drv.write_cb = write_cb;
    drv.seek_cb = seek_cb;
    drv.tell_cb = tell_cb;
    drv.dir_open_cb = dir_open_cb;
    drv.dir_read_cb = dir_read_cb;
    drv.dir_close_cb = dir_close_cb;
    drv.user_data = this;
    lv_fs_drv_register(&drv);
}

// The standard fixes the output of mt19937, so a seed gives the same picture on every platform.
std::vector<uint8_t> random_rgba(int w, int h, uint32_t seed, bool opaque) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> px(size_t(w) * size_t(h) * 4);
    for(size_t i = 0; i < px.size(); i += 4) {
        for(int c = 0; c < 3; c++)
            px[i + size_t(c)] = uint8_t(rng());
        // Drawn even for opaque images, so that one seed gives the same colours with and without
        // alpha. Of 256 values, 40 become fully transparent and 55 fully opaque.
        uint8_t a = uint8_t(rng());
        // plenty of fully transparent and fully opaque pixels besides the rest
        if(a < 40)
            a = 0;
        else if(a > 200)
            a = 255;
        px[i + 3] = opaque ? 255 : a;
    }
    return px;
}

} // namespace lvtest
