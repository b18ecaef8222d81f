/*
 * Checks the rules the service keeps: how paths map to volumes and application folders, who may
 * hold a file at the same time, which closes are announced and what the write-protected backup
 * volume refuses. The tests use the client calls inside run_as, except that one puts a raw message
 * on the service's queue and waits on its event flag. The suite shares one service and doesn't
 * clear the volumes between tests, so the tests keep to different file names. Several results are
 * read from the host folder after run_as has returned.
 */
#include "storage/storage.h"
#include "storage_i.h"
#include "storage_test_env.h"

#include "core/event_flag.h"
#include "core/kernel.h"
#include "core/thread.h"
#include "mivo_core_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using storage_test::run_as;

namespace {

class StorageServiceTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        storage_test::prepare_board();
        storage = storage_test::start_service();
    }
    static Storage* storage;
};

Storage* StorageServiceTest::storage = nullptr;

// A volume name must match in its exact case and be followed by a slash or the end of the path:
// /extra/x begins with /ext but names no volume. The file itself needn't exist, as /ext/x shows.
TEST_F(StorageServiceTest, PathsNameTheirVolumeExactly) {
    struct Case {
        const char* path;
        FS_Error status;
    } cases[] = {{"/ext", FSE_OK},
                 {"/ext/x", FSE_OK},
                 {"/bkp", FSE_OK},
                 {"/extra/x", FSE_INVALID_NAME},
                 {"/EXT/x", FSE_INVALID_NAME},
                 {"/bkpx", FSE_INVALID_NAME},
                 {"/ex", FSE_INVALID_NAME},
                 {"x", FSE_INVALID_NAME}};
    run_as("test", [&] {
        for(const Case& c : cases)
            EXPECT_EQ(storage_sd_status(storage, c.path), c.status) << c.path;
        return 0;
    });
}

TEST_F(StorageServiceTest, DataAliasCreatesTheApplicationFolder) {
    // The name given to run_as decides where /data leads, here to /ext/apps_data/vorn. The test
    // doesn't create that folder; opening the file for writing does.
    run_as("vorn", [&] {
        File* file = storage_file_alloc(storage);
        EXPECT_TRUE(storage_file_open(file, "/data/settings.json", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        EXPECT_EQ(storage_file_write(file, "{}", 2), 2u);
        storage_file_free(file);
        // Only the leading characters are looked at.
        EXPECT_EQ(storage_common_mkdir(storage, "/database"), FSE_OK);
        // Nothing is created for /assets.
        EXPECT_EQ(storage_common_stat(storage, "/assets/x.bin", nullptr), FSE_NOT_EXIST);
        return 0;
    });
    EXPECT_TRUE(fs::exists(storage_test::host_path("/ext/apps_data/vorn/settings.json")));
    EXPECT_TRUE(fs::is_directory(storage_test::host_path("/ext/apps_data/vornbase")));
    EXPECT_FALSE(fs::exists(storage_test::host_path("/ext/apps_assets")));
}

TEST_F(StorageServiceTest, SecondOpenWaitsForTheClose) {
    run_as("test", [&] {
        storage_simply_mkdir(storage, "/ext/wait");
        File* holder = storage_file_alloc(storage);
        EXPECT_TRUE(storage_file_open(holder, "/ext/wait/f.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        std::atomic<bool> second_open{false};
        // The open blocks its caller, so it needs a thread of its own. The lambda captures
        // nothing, which lets it serve as a plain function pointer, and gets the flag through ctx.
        MivoThread* waiter = mivo_thread_alloc_ex(
            "Waiter", 8192,
            [](void* ctx) -> int32_t {
                auto* done = static_cast<std::atomic<bool>*>(ctx);
                File* file = storage_file_alloc(static_cast<Storage*>(mivo_record_open("storage")));
                bool ok = storage_file_open(file, "/ext/wait/f.txt", FSAM_READ, FSOM_OPEN_EXISTING);
                *done = ok;
                storage_file_free(file);
                mivo_record_close("storage");
                return ok ? 0 : 1;
            },
            &second_open);
        mivo_thread_start(waiter);
        // Gives the waiter time to reach its open. If the thread starts late the flag is still
        // false, so a slow machine doesn't fail the test here.
        mivo_delay_ms(100);
        EXPECT_FALSE(second_open.load());
        // Has to come before the join: the waiter can finish once this close lets its open
        // through, so joining first would block both threads.
        storage_file_close(holder);
        mivo_thread_join(waiter);
        EXPECT_TRUE(second_open.load());
        EXPECT_EQ(mivo_thread_get_return_code(waiter), 0);
        mivo_thread_free(waiter);
        storage_file_free(holder);
        return 0;
    });
}

// Readers share a path; a writer has it to itself. The second open is
// tried without waiting, so a refusal shows as FSE_ALREADY_OPEN.
TEST_F(StorageServiceTest, ReadersShareAFileAndAWriterHasItAlone) {
    // The writes field marks a use that needs the file to itself; it follows from the open mode as
    // well as from the access.
    struct Use {
        FS_AccessMode access;
        FS_OpenMode open;
        bool writes;
    };
    const Use uses[] = {
        {FSAM_READ, FSOM_OPEN_EXISTING, false},
        {FSAM_WRITE, FSOM_OPEN_EXISTING, true},
        {FSAM_READ_WRITE, FSOM_OPEN_EXISTING, true},
        // Creating or appending changes the file even without write access.
        {FSAM_READ, FSOM_OPEN_ALWAYS, true},
        {FSAM_READ, FSOM_OPEN_APPEND, true},
    };
    storage_test::write_file("/ext/share/f.txt", "shared");
    run_as("test", [&] {
        // Tries all 25 ordered pairs of the five uses. One pair shares, plain reading twice; the
        // other 24 must be refused.
        for(const Use& first : uses) {
            for(const Use& second : uses) {
                File* holder = storage_file_alloc(storage);
                File* other = storage_file_alloc(storage);
                EXPECT_TRUE(
                    storage_file_try_open(holder, "/ext/share/f.txt", first.access, first.open));
                // Under another spelling too: the volume resolves both to one file.
                const bool shares = !first.writes && !second.writes;
                EXPECT_EQ(
                    storage_file_try_open(other, "/ext/SHARE/F.TXT", second.access, second.open),
                    shares)
                    << first.access << "/" << first.open << " then " << second.access << "/"
                    << second.open;
                EXPECT_EQ(storage_file_get_error(other), shares ? FSE_OK : FSE_ALREADY_OPEN);
                // Both holds have to end here, or the first open of the next pair could be
                // refused.
                storage_file_free(other);
                storage_file_free(holder);
            }
        }
        return 0;
    });
    // No mode in the table truncates and nothing is written, so the text must survive all the
    // opens.
    EXPECT_EQ(storage_test::read_file("/ext/share/f.txt"), "shared");
}

TEST_F(StorageServiceTest, TwoReadersAtOnceBothReadTheWholeFile) {
    std::string content;
    // The numbers 0 to 2999 take 10890 digits and 3000 commas, 13890 bytes in all. The text
    // changes all along, so a chunk read at the other reader's position would show.
    for(int i = 0; i < 3000; ++i)
        content += std::to_string(i) + ",";
    storage_test::write_file("/ext/share/two.txt", content);
    run_as("test", [&] {
        File* readers[2] = {storage_file_alloc(storage), storage_file_alloc(storage)};
        for(File* reader : readers) {
            EXPECT_TRUE(
                storage_file_try_open(reader, "/ext/share/two.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        }
        // In turns, each at its own position.
        std::string got[2];
        // Runs until neither reader gets a byte. With 13890 bytes in chunks of 333, the 42nd round
        // brings the last 237 and the 43rd brings 0.
        for(bool more = true; more;) {
            more = false;
            for(int i = 0; i < 2; ++i) {
                char chunk[333];
                const size_t n = storage_file_read(readers[i], chunk, sizeof(chunk));
                got[i].append(chunk, n);
                more = more || n > 0;
            }
        }
        EXPECT_EQ(got[0], content);
        EXPECT_EQ(got[1], content);
        // While they read, the file is neither removed nor renamed, and a
        // copy of it reads it as a third reader.
        EXPECT_EQ(storage_common_remove(storage, "/ext/share/two.txt"), FSE_ALREADY_OPEN);
        EXPECT_EQ(storage_common_rename(storage, "/ext/share/two.txt", "/ext/share/moved.txt"),
                  FSE_ALREADY_OPEN);
        EXPECT_FALSE(storage_file_exists(storage, "/ext/share/moved.txt"));
        EXPECT_EQ(storage_common_copy(storage, "/ext/share/two.txt", "/ext/share/copy.txt"),
                  FSE_OK);
        for(File* reader : readers)
            storage_file_free(reader);
        EXPECT_EQ(storage_common_rename(storage, "/ext/share/two.txt", "/ext/share/moved.txt"),
                  FSE_OK);
        return 0;
    });
    EXPECT_EQ(storage_test::read_file("/ext/share/copy.txt"), content);
    EXPECT_EQ(storage_test::read_file("/ext/share/moved.txt"), content);
}

// The context is an array indexed by event type, so it needs a slot for every type that can
// arrive.
void count_event(void* message, void* context) {
    auto* counts = static_cast<int*>(context);
    counts[static_cast<StorageEvent*>(message)->type]++;
}

TEST_F(StorageServiceTest, ClosesAreAnnounced) {
    run_as("test", [&] {
        int counts[5] = {};
        MivoPubSubSubscription* sub =
            mivo_pubsub_subscribe(storage_get_pubsub(storage), count_event, counts);
        File* file = storage_file_alloc(storage);
        // A failed open still holds the path until the close, which announces it.
        EXPECT_FALSE(storage_file_open(file, "/ext/none/x", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_TRUE(storage_file_is_open(file));
        storage_file_close(file);
        EXPECT_TRUE(storage_dir_open(file, "/ext"));
        storage_dir_close(file);
        // A handle that was never opened: false, no event.
        EXPECT_FALSE(storage_file_close(file));
        EXPECT_EQ(storage_file_get_error(file), FSE_INVALID_PARAMETER);
        storage_file_free(file);
        // Must happen before counts goes out of scope, since the callback writes into it.
        mivo_pubsub_unsubscribe(storage_get_pubsub(storage), sub);
        // The one file event comes from the close after the failed open. Closing the idle handle
        // and freeing it add nothing.
        EXPECT_EQ(counts[StorageEventTypeFileClose], 1);
        EXPECT_EQ(counts[StorageEventTypeDirClose], 1);
        return 0;
    });
}

TEST_F(StorageServiceTest, BackupVolumeIsReadOnly) {
    run_as("test", [&] {
        bool read_only = false;
        EXPECT_EQ(storage_common_fs_info(storage, "/bkp", nullptr, nullptr, &read_only), FSE_OK);
        EXPECT_TRUE(read_only);
        // Lifts the protection just long enough to create keep.txt; the cases below need it in
        // force again.
        storage_backup_set_readonly(storage, false);
        File* file = storage_file_alloc(storage);
        EXPECT_TRUE(storage_file_open(file, "/bkp/keep.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        storage_file_write(file, "keep", 4);
        storage_file_close(file);
        storage_backup_set_readonly(storage, true);

        struct Case {
            FS_AccessMode access;
            FS_OpenMode open;
            bool ok;
        } cases[] = {
            {FSAM_READ, FSOM_OPEN_EXISTING, true},  {FSAM_WRITE, FSOM_OPEN_EXISTING, false},
            {FSAM_READ, FSOM_CREATE_ALWAYS, false}, {FSAM_READ, FSOM_OPEN_ALWAYS, false},
            {FSAM_READ, FSOM_CREATE_NEW, false},    {FSAM_READ, FSOM_OPEN_APPEND, false},
        };
        // Read access alone isn't enough to pass: a mode that could create or change the file is
        // denied as well, which leaves FSOM_OPEN_EXISTING as the one accepted.
        for(const Case& c : cases) {
            EXPECT_EQ(storage_file_open(file, "/bkp/keep.txt", c.access, c.open), c.ok)
                << c.access << "/" << c.open;
            if(!c.ok) {
                EXPECT_EQ(storage_file_get_error(file), FSE_DENIED);
            }
            // Needed after a denied open too, because a failed open keeps its hold on the path
            // until the close.
            storage_file_close(file);
        }
        storage_file_free(file);
        EXPECT_EQ(storage_common_mkdir(storage, "/bkp/d"), FSE_DENIED);
        EXPECT_EQ(storage_common_remove(storage, "/bkp/keep.txt"), FSE_DENIED);
        // The name / is recognised but denied, whereas /ext isn't a valid name for this call.
        EXPECT_EQ(storage_sd_make_filesystem(storage, "/"), FSE_DENIED);
        EXPECT_EQ(storage_sd_make_filesystem(storage, "/ext"), FSE_INVALID_NAME);
        return 0;
    });
    // Four bytes are the text keep; had FSOM_CREATE_ALWAYS got through, the file would be empty.
    EXPECT_EQ(fs::file_size(storage_test::host_path("/bkp/keep.txt")), 4u);
}

TEST_F(StorageServiceTest, OpenFileCannotBeRemoved) {
    run_as("test", [&] {
        File* file = storage_file_alloc(storage);
        EXPECT_TRUE(storage_file_open(file, "/ext/busy.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        // Unlike a second storage_file_open, a removal doesn't wait for the holder. If it did,
        // this thread would block on its own handle.
        EXPECT_EQ(storage_common_remove(storage, "/ext/busy.txt"), FSE_ALREADY_OPEN);
        storage_file_close(file);
        EXPECT_EQ(storage_common_remove(storage, "/ext/busy.txt"), FSE_OK);
        storage_file_free(file);
        return 0;
    });
}

TEST_F(StorageServiceTest, UnknownCommandOnlyReleasesTheCaller) {
    run_as("test", [&] {
        SAData data = {};
        SAReturn ret;
        // A marker value: finding it unchanged afterwards shows that no result was written for
        // command 29.
        ret.uint64_value = 0x1234;
        StorageMessage message = {mivo_event_flag_alloc(), static_cast<StorageCommand>(29), &data,
                                  &ret};
        EXPECT_EQ(mivo_message_queue_put(storage->message_queue, &message, MivoWaitForever),
                  MivoStatusOk);
        // The time limit turns a missing answer into a failed expectation instead of a hang. The 1
        // returned is the flag that was waited for.
        EXPECT_EQ(mivo_event_flag_wait(message.lock, 1, MivoFlagWaitAny, 2000), 1u);
        EXPECT_EQ(ret.uint64_value, 0x1234u);
        mivo_event_flag_free(message.lock);
        return 0;
    });
}

TEST_F(StorageServiceTest, EquivalentPaths) {
    run_as("vorn", [&] {
        EXPECT_TRUE(storage_common_equivalent_path(storage, "/ext/a/", "/ext/A"));
        // With true as the last argument, a path below the first one counts too, but by whole
        // components: /ext/a/b is inside /ext/a, /ext/ab isn't.
        EXPECT_TRUE(storage_internal_equivalent_path(storage, "/ext/a", "/ext/a/b", true));
        EXPECT_FALSE(storage_internal_equivalent_path(storage, "/ext/a", "/ext/ab", true));
        // Aliases are resolved for the running application before the comparison, so /data/x means
        // a path below vorn here.
        EXPECT_TRUE(storage_common_equivalent_path(storage, "/data/x", "/ext/apps_data/vorn/x"));
        EXPECT_FALSE(storage_common_equivalent_path(storage, "/ext/a", "/bkp/a"));
        return 0;
    });
}

} // namespace
