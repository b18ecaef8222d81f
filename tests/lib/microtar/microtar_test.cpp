/*
 * Runs the tar reader and writer against a byte buffer in memory and compares the results with
 * what independent tools say about the same bytes. Reading tests have a Python script build an
 * archive, load it into a MemStream, and let walk() turn it into a text listing by way of
 * mtar_foreach and collect(). That text must equal the script's own listing, so both sides have to
 * keep one format. Writing tests go the other way: the bytes collected by mem_write are saved to a
 * temporary file and opened by the script and by bsdtar. Each stream also logs its seeks, which
 * lets the tests limit how the reader moves.
 */
#include "microtar/microtar.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A byte buffer behind the tar callbacks that records every seek, so tests can
// check that reading never moves backwards except to the start.
struct MemStream {
    Bytes data;
    size_t pos = 0;
    std::vector<std::pair<size_t, size_t>> seeks; // from, to
    bool closed = false;
};

// A read succeeds whole or fails whole: if the range runs past the end, nothing is copied and pos
// stays where it was. This is how a truncated archive shows up as an error instead of a short
// block.
int mem_read(void* s, void* out, size_t size) {
    auto* m = static_cast<MemStream*>(s);
    if(m->pos + size > m->data.size())
        return MTAR_EREADFAIL;
    std::memcpy(out, m->data.data() + m->pos, size);
    m->pos += size;
    return MTAR_ESUCCESS;
}
// Data is appended at the end whatever pos says, so the two agree just as long as a writer starts
// on an empty stream and does not seek back.
int mem_write(void* s, const void* in, size_t size) {
    auto* m = static_cast<MemStream*>(s);
    const auto* p = static_cast<const uint8_t*>(in);
    m->data.insert(m->data.end(), p, p + size);
    m->pos += size;
    return MTAR_ESUCCESS;
}
int mem_seek(void* s, size_t to) {
    auto* m = static_cast<MemStream*>(s);
    // Logged before the range check, so a refused seek also appears in the list that the tests
    // examine.
    m->seeks.emplace_back(m->pos, to);
    // Seeking to exactly the end is allowed; a read of one byte or more from there then fails.
    if(to > m->data.size())
        return MTAR_ESEEKFAIL;
    m->pos = to;
    return MTAR_ESUCCESS;
}
int mem_close(void* s) {
    static_cast<MemStream*>(s)->closed = true;
    return MTAR_ESUCCESS;
}
const mtar_ops_t mem_ops = {mem_read, mem_write, mem_seek, mem_close};

std::string temp_path(const std::string& name) {
    // A process's own: the program may run whole beside its cases.
    return testing::TempDir() + "microtar_" + std::to_string(getpid()) + "_" + name;
}

Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

void write_file(const std::string& path, const Bytes& data) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
}

// Output is read to the end before pclose, because a child blocked on a full pipe would never
// exit. A status other than 0 fails the test and prints the command.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    char buf[4096];
    size_t n;
    while((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

std::string hex(const Bytes& data) {
    // An empty body becomes a dash so that a listing line keeps its four fields, as in "5 0 -
    // sub".
    if(data.empty())
        return "-";
    std::string s;
    char b[3];
    for(uint8_t x : data) {
        std::snprintf(b, sizeof(b), "%02x", x);
        s += b;
    }
    return s;
}

// What the reader sees, in the oracle's listing format.
struct Walk {
    std::string listing;
    int result;
};

// Called by mtar_foreach once per entry. The data is read in pieces of 100 bytes, which do not
// divide a 512-byte block evenly, so reads also cross block borders. A value other than success
// ends up as the result of the walk.
int collect(mtar_t* tar, const mtar_header_t* h, void* context) {
    auto* out = static_cast<std::string*>(context);
    Bytes data;
    uint8_t buf[100];
    while(!mtar_eof_data(tar)) {
        int n = mtar_read_data(tar, buf, sizeof(buf));
        // A read of 0 bytes while data is still due has to count as an error, or this loop would
        // not end.
        if(n <= 0)
            return n < 0 ? n : MTAR_EREADFAIL;
        data.insert(data.end(), buf, buf + n);
    }
    std::string name = h->name;
    // tarfile reports directories without their trailing slash.
    if(h->type == MTAR_TDIR && name.size() > 1 && name.back() == '/')
        name.pop_back();
    *out += std::string(1, h->type) + " " + std::to_string(h->size) + " " + hex(data) + " " + name +
            "\n";
    return MTAR_ESUCCESS;
}

// Runs a whole read session on the stream: open, visit the entries, close, then check the stream.
// After an error the listing still holds the entries collected up to that point, and result holds
// the error code.
Walk walk(MemStream& m) {
    mtar_t tar;
    EXPECT_EQ(mtar_init(&tar, 'r', &mem_ops, &m), MTAR_ESUCCESS);
    Walk w;
    w.result = mtar_foreach(&tar, collect, &w.listing);
    EXPECT_EQ(mtar_close(&tar), MTAR_ESUCCESS);
    EXPECT_TRUE(m.closed);
    // Forward moves and the rewind to 0 are accepted; a jump from 1536 back to 512, for instance,
    // would fail.
    for(auto [from, to] : m.seeks)
        EXPECT_TRUE(to >= from || to == 0) << from << " -> " << to;
    return w;
}

TEST(MicrotarRead, UstarArchiveFromTarfileMatchesItsListing) {
    std::string path = temp_path("ustar.tar");
    run("/usr/bin/python3 " TAR_ORACLE " make " + path + " ustar");
    MemStream m{read_file(path)};
    Walk w = walk(m);
    EXPECT_EQ(w.result, MTAR_ESUCCESS);
    EXPECT_EQ(w.listing, run("/usr/bin/python3 " TAR_ORACLE " list " + path));
}

TEST(MicrotarRead, SkippingDataOnlySeeksForward) {
    std::string path = temp_path("skip.tar");
    run("/usr/bin/python3 " TAR_ORACLE " make " + path + " ustar");
    MemStream m{read_file(path)};
    mtar_t tar;
    ASSERT_EQ(mtar_init(&tar, 'r', &mem_ops, &m), MTAR_ESUCCESS);
    int entries = 0;
    // The callback leaves the entry's data unread, so getting to the next header is up to
    // mtar_foreach.
    auto count = [](mtar_t*, const mtar_header_t*, void* c) {
        ++*static_cast<int*>(c);
        return static_cast<int>(MTAR_ESUCCESS);
    };
    EXPECT_EQ(mtar_foreach(&tar, count, &entries), MTAR_ESUCCESS);
    EXPECT_EQ(mtar_foreach(&tar, count, &entries), MTAR_ESUCCESS); // back to the start
    // The counter runs on over both passes, so 12 means six entries each time. A second pass that
    // did not rewind would leave it lower.
    EXPECT_EQ(entries, 12);
    mtar_close(&tar);
    for(auto [from, to] : m.seeks)
        EXPECT_TRUE(to >= from || to == 0) << from << " -> " << to;
}

TEST(MicrotarRead, LongNamesShowTheirExtensionHeaders) {
    // pax and GNU archives announce a long name with an extra header entry
    // before the member; the reader hands that entry to the caller.
    for(const char* format : {"pax", "gnu"}) {
        std::string path = temp_path(std::string(format) + ".tar");
        run("/usr/bin/python3 " TAR_ORACLE " make " + path + " " + format + " long");
        MemStream m{read_file(path)};
        Walk w = walk(m);
        EXPECT_EQ(w.result, MTAR_ESUCCESS);
        char marker = std::string(format) == "pax" ? MTAR_TPAX : MTAR_TGNU_LONGNAME;
        // The leading newline ties the marker to the start of a listing line, so the same
        // character inside a name or a hex dump does not count. It also means that some entry must
        // come before the marker.
        EXPECT_NE(w.listing.find(std::string("\n") + marker + " "), std::string::npos) << w.listing;
    }
}

TEST(MicrotarRead, HundredCharacterNameIsBounded) {
    MemStream out;
    mtar_t tar;
    ASSERT_EQ(mtar_init(&tar, 'w', &mem_ops, &out), MTAR_ESUCCESS);
    // 100 characters fill the header's name field to its last byte and leave no room for a
    // terminating zero.
    std::string name(100, 'q');
    ASSERT_EQ(mtar_write_file_header(&tar, name.c_str(), 1), MTAR_ESUCCESS);
    ASSERT_EQ(mtar_write_data(&tar, "z", 1), 1);
    ASSERT_EQ(mtar_end_data(&tar), MTAR_ESUCCESS);
    ASSERT_EQ(mtar_finalize(&tar), MTAR_ESUCCESS);
    // The mode field follows the full name field directly: an unbounded copy
    // would run into its digits.
    MemStream in{out.data};
    Walk w = walk(in);
    // Type 0, size 1, the byte "z" as 7a, and the name at exactly 100 characters.
    EXPECT_EQ(w.listing, "0 1 7a " + name + "\n");
}

TEST(MicrotarRead, UstarNamesOfFullLengthAreWhole) {
    // A prefix of 155 and a name of 100 join to 256 characters; the link
    // name that follows the name buffer must not become part of it.
    std::string path = temp_path("full.tar");
    run("/usr/bin/python3 " TAR_ORACLE " full " + path);
    MemStream m{read_file(path)};
    Walk w = walk(m);
    EXPECT_EQ(w.result, MTAR_ESUCCESS);
    EXPECT_EQ(w.listing, run("/usr/bin/python3 " TAR_ORACLE " list " + path));
}

TEST(MicrotarRead, BadChecksumAndTruncationFail) {
    std::string path = temp_path("bad.tar");
    run("/usr/bin/python3 " TAR_ORACLE " make " + path + " ustar");
    Bytes data = read_file(path);
    MemStream corrupt{data};
    // Flipping the lowest bit changes the header's byte sum by one, which is enough for the stored
    // checksum to disagree.
    corrupt.data[10] ^= 0x01; // inside the first name
    EXPECT_EQ(walk(corrupt).result, MTAR_EBADCHKSUM);
    // 512 * 3 + 100 = 1636 bytes, so the data stops 100 bytes into the fourth block. Just the
    // failure is checked, not which error code reports it.
    MemStream truncated{Bytes(data.begin(), data.begin() + 512 * 3 + 100)};
    EXPECT_NE(walk(truncated).result, MTAR_ESUCCESS);
}

TEST(MicrotarWrite, ArchiveReadsBackWithTarfileAndBsdtar) {
    MemStream out;
    mtar_t tar;
    ASSERT_EQ(mtar_init(&tar, 'w', &mem_ops, &out), MTAR_ESUCCESS);
    // 1300 bytes are two full blocks and 276 bytes, so the last block needs 236 bytes of padding.
    Bytes big(1300);
    for(size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(mtar_write_dir_header(&tar, "sub"), MTAR_ESUCCESS);
    ASSERT_EQ(mtar_write_file_header(&tar, "sub/f.txt", 5), MTAR_ESUCCESS);
    ASSERT_EQ(mtar_write_data(&tar, "hello", 5), 5);
    ASSERT_EQ(mtar_end_data(&tar), MTAR_ESUCCESS);
    ASSERT_EQ(mtar_write_file_header(&tar, "big.bin", 1300), MTAR_ESUCCESS);
    ASSERT_EQ(mtar_write_data(&tar, big.data(), 1000), 1000);
    ASSERT_EQ(mtar_write_data(&tar, big.data() + 1000, 400), 300); // only what the header holds
    ASSERT_EQ(mtar_end_data(&tar), MTAR_ESUCCESS);
    ASSERT_EQ(mtar_finalize(&tar), MTAR_ESUCCESS);
    // Headers, padded data and the end of the archive all have to come out in whole blocks.
    EXPECT_EQ(out.data.size() % 512, 0u);

    std::string path = temp_path("written.tar");
    write_file(path, out.data);
    EXPECT_EQ(run("/usr/bin/python3 " TAR_ORACLE " list " + path),
              "5 0 - sub\n0 5 68656c6c6f sub/f.txt\n0 1300 " + hex(big) + " big.bin\n");

    std::string dir = temp_path("bsdtar_out");
    // The folder is removed first, since an earlier run with the same process id may have left
    // files there that would hide a failed extraction.
    run("rm -rf " + dir + " && mkdir -p " + dir + " && bsdtar -xf " + path + " -C " + dir);
    EXPECT_EQ(read_file(dir + "/sub/f.txt"), (Bytes{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(read_file(dir + "/big.bin"), big);
}

TEST(MicrotarWrite, RefusesNamesAndMisuse) {
    MemStream out;
    mtar_t tar;
    ASSERT_EQ(mtar_init(&tar, 'w', &mem_ops, &out), MTAR_ESUCCESS);
    // One character more than the 100 that the name field holds.
    EXPECT_EQ(mtar_write_file_header(&tar, std::string(101, 'a').c_str(), 0), MTAR_EBADNAME);
    EXPECT_EQ(mtar_write_dir_header(&tar, ""), MTAR_EBADNAME);
    // Both refusals must come before the first byte is written, or a half-made header would stay
    // in the archive.
    EXPECT_TRUE(out.data.empty());
    ASSERT_EQ(mtar_write_file_header(&tar, "a", 10), MTAR_ESUCCESS);
    // A new header before the data was ended would corrupt the archive.
    EXPECT_EQ(mtar_write_file_header(&tar, "b", 1), MTAR_EFAILURE);
    ASSERT_EQ(mtar_write_data(&tar, "12345", 5), 5);
    // Short data is padded to keep the archive readable, but reported.
    EXPECT_EQ(mtar_end_data(&tar), MTAR_EFAILURE);
    // One header block of 512 bytes, then 5 bytes of data filled up with 507 of padding.
    EXPECT_EQ(out.data.size(), 1024u);
    EXPECT_EQ(mtar_init(&tar, 'x', &mem_ops, &out), MTAR_EFAILURE);
}

} // namespace
