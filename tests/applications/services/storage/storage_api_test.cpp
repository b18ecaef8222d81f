/*
 * Exercises the storage client calls against a service that is started once for the suite, and
 * checks both the returned codes and what the volume holds afterwards. The client calls run inside
 * run_as, while the symlink and some final checks use the host folder behind the volume. Within a
 * test the order of steps matters, because later expectations build on the files that earlier
 * steps left. A directory walk is turned into a list of strings so that order and content can be
 * compared in one go.
 */
#include "storage/storage.h"
#include "storage/storage_dir_walk.h"
#include "storage_test_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using storage_test::run_as;

namespace {

class StorageApiTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        storage_test::prepare_board();
        storage = storage_test::start_service();
    }
    // Each test works in a folder of its own under /ext.
    void SetUp() override {
        dir = std::string("/ext/") + testing::UnitTest::GetInstance()->current_test_info()->name();
        run_as("test", [&] {
            // Clears what an earlier run may have left. The result is ignored, since the mkdir
            // after it decides whether the test can start.
            storage_simply_remove_recursive(storage, dir.c_str());
            EXPECT_TRUE(storage_simply_mkdir(storage, dir.c_str()));
            return 0;
        });
    }
    std::string at(const std::string& name) const {
        return dir + "/" + name;
    }
    // A failed expectation is recorded without leaving the function, so the handle is freed in
    // either case. That free also ends the hold on the path; there is no separate close.
    void write(const std::string& path, const std::string& data) {
        File* file = storage_file_alloc(storage);
        EXPECT_TRUE(storage_file_open(file, path.c_str(), FSAM_WRITE, FSOM_CREATE_ALWAYS)) << path;
        EXPECT_EQ(storage_file_write(file, data.data(), data.size()), data.size());
        storage_file_free(file);
    }
    // Gives a marker text when the open fails, so an absent file can be told from an empty one.
    std::string read(const std::string& path) {
        File* file = storage_file_alloc(storage);
        std::string out;
        if(storage_file_open(file, path.c_str(), FSAM_READ, FSOM_OPEN_EXISTING)) {
            out.resize(storage_file_size(file));
            // Cuts the string to the bytes that arrived, so a short read doesn't hide behind
            // trailing zero bytes.
            out.resize(storage_file_read(file, out.data(), out.size()));
        } else {
            out = "<missing>";
        }
        storage_file_free(file);
        return out;
    }
    static Storage* storage;
    std::string dir;
};

Storage* StorageApiTest::storage = nullptr;

TEST_F(StorageApiTest, LargeAndShortReads) {
    run_as("test", [&] {
        // 200000 is more than 16 bits can hold (65535), so a length cut to 16 bits would show. The
        // i * 31 pattern repeats after 256 bytes, which exposes a block shifted by anything but a
        // multiple of 256.
        std::string data(200000, '\0');
        for(size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<char>(i * 31);
        write(at("big.bin"), data);
        EXPECT_EQ(read(at("big.bin")), data);
        File* file = storage_file_alloc(storage);
        EXPECT_TRUE(storage_file_open(file, at("big.bin").c_str(), FSAM_READ, FSOM_OPEN_EXISTING));
        char buf[16];
        EXPECT_EQ(storage_file_read(file, buf, 0), 0u);
        // Five of the 200000 bytes are left after 199995, so a request for 16 returns 5. Running
        // into the end is no error: the code stays FSE_OK while eof turns true.
        EXPECT_TRUE(storage_file_seek(file, 199995, true));
        EXPECT_EQ(storage_file_read(file, buf, sizeof(buf)), 5u);
        EXPECT_EQ(storage_file_get_error(file), FSE_OK);
        EXPECT_TRUE(storage_file_eof(file));
        storage_file_free(file);
        return 0;
    });
}

TEST_F(StorageApiTest, SimpleVariants) {
    run_as("test", [&] {
        // The simple variants accept a state that is already reached: SetUp has made dir, and
        // missing was never there, yet both calls return true. An absent parent folder is still a
        // failure.
        EXPECT_TRUE(storage_simply_mkdir(storage, dir.c_str()));
        EXPECT_TRUE(storage_simply_remove(storage, at("missing").c_str()));
        EXPECT_FALSE(storage_simply_mkdir(storage, at("no/such/parent").c_str()));
        return 0;
    });
}

TEST_F(StorageApiTest, CopyAndRename) {
    run_as("test", [&] {
        write(at("a.txt"), "alpha");
        write(at("b.txt"), "beta");
        // A copy doesn't replace an existing file, whereas the rename after it does.
        EXPECT_EQ(storage_common_copy(storage, at("a.txt").c_str(), at("b.txt").c_str()),
                  FSE_EXIST);
        EXPECT_EQ(storage_common_rename(storage, at("a.txt").c_str(), at("b.txt").c_str()), FSE_OK);
        EXPECT_EQ(read(at("b.txt")), "alpha");
        EXPECT_FALSE(storage_file_exists(storage, at("a.txt").c_str()));
        // A file renamed to itself in another case stays as it is.
        EXPECT_EQ(storage_common_rename(storage, at("b.txt").c_str(), at("B.TXT").c_str()), FSE_OK);
        EXPECT_EQ(read(at("b.txt")), "alpha");

        EXPECT_TRUE(storage_simply_mkdir(storage, at("d").c_str()));
        write(at("d/x.txt"), "x");
        EXPECT_EQ(storage_common_rename(storage, at("d").c_str(), at("b.txt").c_str()),
                  FSE_INVALID_NAME);
        EXPECT_TRUE(storage_simply_mkdir(storage, at("e").c_str()));
        // Even an empty existing folder is refused as a target, and nothing is merged into it. The
        // same copy to f, which doesn't exist yet, creates the folder with its content.
        EXPECT_EQ(storage_common_copy(storage, at("d").c_str(), at("e").c_str()), FSE_EXIST);
        EXPECT_FALSE(storage_file_exists(storage, at("e/x.txt").c_str()));
        EXPECT_EQ(storage_common_copy(storage, at("d").c_str(), at("f").c_str()), FSE_OK);
        EXPECT_EQ(read(at("f/x.txt")), "x");
        return 0;
    });
}

TEST_F(StorageApiTest, CopiesIntoThemselvesAreRefused) {
    run_as("test", [&] {
        write(at("self.txt"), "self");
        // Source and target are one file, so creating the target anew would empty the source. The
        // code is FSE_INVALID_NAME, not FSE_EXIST, although the target exists.
        EXPECT_EQ(storage_common_copy(storage, at("self.txt").c_str(), at("self.txt").c_str()),
                  FSE_INVALID_NAME);
        EXPECT_EQ(storage_common_copy(storage, at("self.txt").c_str(), at("SELF.txt").c_str()),
                  FSE_INVALID_NAME);
        EXPECT_TRUE(storage_simply_mkdir(storage, at("tree").c_str()));
        write(at("tree/leaf.txt"), "leaf");
        // A target below the source would become part of what is being copied or moved. The checks
        // at the end show that tree/sub wasn't even started.
        EXPECT_EQ(storage_common_copy(storage, at("tree").c_str(), at("tree/sub").c_str()),
                  FSE_INVALID_NAME);
        EXPECT_EQ(storage_common_rename(storage, at("tree").c_str(), at("tree/sub").c_str()),
                  FSE_INVALID_NAME);
        EXPECT_EQ(read(at("tree/leaf.txt")), "leaf");
        EXPECT_FALSE(storage_dir_exists(storage, at("tree/sub").c_str()));
        return 0;
    });
}

TEST_F(StorageApiTest, RecursiveRemoval) {
    run_as("test", [&] {
        EXPECT_TRUE(storage_simply_mkdir(storage, at("r").c_str()));
        EXPECT_TRUE(storage_simply_mkdir(storage, at("r/a").c_str()));
        EXPECT_TRUE(storage_simply_mkdir(storage, at("r/a/b").c_str()));
        write(at("r/a/b/f1"), "1");
        write(at("r/a/f2"), "2");
        write(at("r/f3"), "3");
        EXPECT_TRUE(storage_simply_mkdir(storage, at("r/c").c_str()));
        EXPECT_TRUE(storage_simply_remove_recursive(storage, at("r").c_str()));
        EXPECT_FALSE(storage_common_exists(storage, at("r").c_str()));

        // An open file in the tree ends the removal with false instead of looping.
        EXPECT_TRUE(storage_simply_mkdir(storage, at("held").c_str()));
        EXPECT_TRUE(storage_simply_mkdir(storage, at("held/sub").c_str()));
        // The hold lasts until storage_file_free. The same call then succeeds, so the failed
        // attempt leaves a tree that can still be removed.
        File* holder = storage_file_alloc(storage);
        EXPECT_TRUE(storage_file_open(holder, at("held/sub/open.txt").c_str(), FSAM_WRITE,
                                      FSOM_CREATE_ALWAYS));
        EXPECT_FALSE(storage_simply_remove_recursive(storage, at("held").c_str()));
        storage_file_free(holder);
        EXPECT_TRUE(storage_simply_remove_recursive(storage, at("held").c_str()));
        return 0;
    });
}

TEST_F(StorageApiTest, NextFileName) {
    run_as("test", [&] {
        MivoString* name = mivo_string_alloc();
        // Yields the first free name without its extension: log while log.txt is absent, log2 once
        // log.txt and log1.txt exist. The second call replaces the content of the string instead
        // of adding to it.
        storage_get_next_filename(storage, dir.c_str(), "log", ".txt", name, 255);
        EXPECT_STREQ(mivo_string_get_cstr(name), "log");
        write(at("log.txt"), "");
        write(at("log1.txt"), "");
        storage_get_next_filename(storage, dir.c_str(), "log", ".txt", name, 255);
        EXPECT_STREQ(mivo_string_get_cstr(name), "log2");
        mivo_string_free(name);
        return 0;
    });
}

TEST_F(StorageApiTest, PathsStayInsideTheVolume) {
    std::string outside = testing::TempDir() + "storage_outside_" + std::to_string(getpid());
    fs::create_directories(outside);
    std::ofstream(outside + "/secret") << "secret";
    fs::create_symlink(outside, storage_test::host_path(at("link")));
    run_as("test", [&] {
        // The last entry would stay inside the test folder, yet its .. step is refused as well.
        // The one before it appends an absolute host path to /ext.
        const std::string refused[] = {
            at("../../escape.txt"),        at("link/secret"), "/ext/..",
            "/ext/" + outside + "/secret", at("a/../b"),
        };
        for(const std::string& path : refused) {
            File* file = storage_file_alloc(storage);
            // FSOM_OPEN_ALWAYS would create an absent file, so a refusal can't be put down to the
            // file not existing.
            EXPECT_FALSE(storage_file_open(file, path.c_str(), FSAM_READ_WRITE, FSOM_OPEN_ALWAYS))
                << path;
            storage_file_free(file);
            EXPECT_NE(storage_common_remove(storage, path.c_str()), FSE_OK) << path;
        }
        // Doubled separators stay inside and work.
        write("/ext//" + dir.substr(5) + "//doubled.txt", "ok");
        // substr(5) has dropped /ext/ from dir, so the file was written as
        // /ext//PathsStayInsideTheVolume//doubled.txt.
        EXPECT_EQ(read(at("doubled.txt")), "ok");
        return 0;
    });
    std::ifstream in(outside + "/secret");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "secret");
    EXPECT_FALSE(fs::exists(storage_test::host_path("/escape.txt")));
}

// Lists entries in the order the walk yields them, relative to path and with a slash after
// folders: below /ext/DirectoryWalk, the folder sub becomes /sub/.
std::vector<std::string> walk(Storage* storage, const std::string& path, bool recursive,
                              DirWalkFilterCb filter = nullptr) {
    std::vector<std::string> out;
    DirWalk* w = dir_walk_alloc(storage);
    dir_walk_set_recursive(w, recursive);
    dir_walk_set_filter_cb(w, filter, nullptr);
    EXPECT_TRUE(dir_walk_open(w, path.c_str()));
    MivoString* name = mivo_string_alloc();
    FileInfo info;
    DirWalkResult res;
    while((res = dir_walk_read(w, name, &info)) == DirWalkOK) {
        out.push_back(std::string(mivo_string_get_cstr(name)).substr(path.size()) +
                      (file_info_is_dir(&info) ? "/" : ""));
    }
    // The loop stops on any result but DirWalkOK, so this keeps an error from passing as the end
    // of the list.
    EXPECT_EQ(res, DirWalkLast);
    mivo_string_free(name);
    dir_walk_free(w);
    return out;
}

TEST_F(StorageApiTest, DirectoryWalk) {
    run_as("test", [&] {
        write(at("a.txt"), "a");
        EXPECT_TRUE(storage_simply_mkdir(storage, at("sub").c_str()));
        write(at("sub/b.txt"), "b");
        write(at("sub/c.bin"), "c");
        write(at("z.txt"), "z");
        EXPECT_TRUE(storage_simply_mkdir(storage, at("empty").c_str()));
        // Entries come by name, with a folder right before its content, whatever the order of
        // creation: empty is made last but listed second.
        EXPECT_EQ(walk(storage, dir, true),
                  (std::vector<std::string>{"/a.txt", "/empty/", "/sub/", "/sub/b.txt",
                                            "/sub/c.bin", "/z.txt"}));
        EXPECT_EQ(walk(storage, dir, false),
                  (std::vector<std::string>{"/a.txt", "/empty/", "/sub/", "/z.txt"}));
        auto txt = [](const char* name, FileInfo*, void*) {
            std::string n = name;
            return n.size() > 4 && n.substr(n.size() - 4) == ".txt";
        };
        // The filter decides what is reported, not where the walk goes: sub is left out, but
        // sub/b.txt is still found.
        EXPECT_EQ(walk(storage, dir, true, txt),
                  (std::vector<std::string>{"/a.txt", "/sub/b.txt", "/z.txt"}));
        EXPECT_EQ(walk(storage, at("empty"), true), std::vector<std::string>{});
        return 0;
    });
}

} // namespace
