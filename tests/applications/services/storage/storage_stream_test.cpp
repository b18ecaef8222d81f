/*
 * Exercises file streams on the external volume of a running storage service: seeking, copying a
 * whole stream, and replacing bytes in the middle. The service is started once for the suite, and
 * each test works on files of its own inside a thread made by run_as. The helpers create a file
 * with known content and read a stream back in full, moving its position as they do.
 */
#include "storage/storage.h"
#include "storage/storage_stream.h"
#include "storage_test_env.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using storage_test::run_as;

namespace {

class StorageStreamTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        storage_test::prepare_board();
        storage = storage_test::start_service();
    }
    // Truncates an existing file, and leaves the position at the end of the written content. The
    // caller frees the stream.
    Stream* open_with(const char* path, const std::string& content) {
        Stream* s = file_stream_alloc(storage);
        EXPECT_TRUE(file_stream_open(s, path, FSAM_READ_WRITE, FSOM_CREATE_ALWAYS));
        stream_write(s, reinterpret_cast<const uint8_t*>(content.data()), content.size());
        return s;
    }
    static std::string content(Stream* s) {
        // Sized from the stream before the rewind, so the read fills the string exactly and ends
        // with the position at the end.
        std::string out(stream_size(s), '\0');
        stream_rewind(s);
        stream_read(s, reinterpret_cast<uint8_t*>(out.data()), out.size());
        return out;
    }
    static Storage* storage;
};

Storage* StorageStreamTest::storage = nullptr;

TEST_F(StorageStreamTest, SeekClampsToTheEnds) {
    run_as("test", [&] {
        Stream* s = open_with("/ext/seek.bin", "0123456789");
        EXPECT_TRUE(stream_seek(s, -3, StreamOffsetFromEnd));
        EXPECT_EQ(stream_tell(s), 7u);
        EXPECT_TRUE(stream_seek(s, 5, StreamOffsetFromStart));
        // 5 - 20 falls before the start: the seek reports false yet still moves, to 0. Likewise 11
        // in a file of 10 bytes stops at 10.
        EXPECT_FALSE(stream_seek(s, -20, StreamOffsetFromCurrent));
        EXPECT_EQ(stream_tell(s), 0u);
        EXPECT_FALSE(stream_seek(s, 11, StreamOffsetFromStart));
        EXPECT_EQ(stream_tell(s), 10u);
        stream_free(s);
        return 0;
    });
}

TEST_F(StorageStreamTest, CopyFull) {
    run_as("test", [&] {
        std::string data(1300, 'q');
        for(size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<char>('a' + i % 26);
        Stream* from = open_with("/ext/from.bin", data);
        Stream* to = open_with("/ext/to.bin", "old content to be overwritten");
        stream_clean(to);
        // Both streams stand at their end or were just emptied, so a count of 1300 shows that the
        // copy begins at the start of the source.
        EXPECT_EQ(stream_copy_full(from, to), 1300u);
        EXPECT_EQ(content(to), data);
        stream_free(from);
        stream_free(to);
        return 0;
    });
}

bool write_xyz(Stream* stream, const void*) {
    return stream_write(stream, reinterpret_cast<const uint8_t*>("XYZ"), 3) == 3;
}

TEST_F(StorageStreamTest, DeleteAndInsert) {
    run_as("test", [&] {
        Stream* s = open_with("/ext/edit.txt", "abcdef");
        EXPECT_TRUE(stream_seek(s, 2, StreamOffsetFromStart));
        EXPECT_TRUE(stream_delete_and_insert(s, 2, write_xyz, nullptr));
        // Position 2 plus the three inserted bytes; the deleted "cd" does not count.
        EXPECT_EQ(stream_tell(s), 5u);
        EXPECT_EQ(content(s), "abXYZef");
        // A delete past the end removes only what is there.
        EXPECT_TRUE(stream_seek(s, 4, StreamOffsetFromStart));
        // Of "abXYZef" only "Zef" lies past position 4, so 3 bytes go instead of 100, and without
        // a callback nothing is inserted.
        EXPECT_TRUE(stream_delete_and_insert(s, 100, nullptr, nullptr));
        EXPECT_EQ(content(s), "abXY");
        EXPECT_FALSE(storage_file_exists(storage, "/ext/.scratch.pad"));
        stream_free(s);
        return 0;
    });
}

} // namespace
