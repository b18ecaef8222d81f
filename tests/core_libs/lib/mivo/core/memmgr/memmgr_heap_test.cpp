// The heap engine on its own, over buffers owned by the test: block sizes,
// splitting, merging, the order of the free checks, and a model-based
// random run against an independent reference of the algorithm.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "core/memmgr_heap.h"

using namespace mivo::memmgr;

namespace {

struct Region {
    explicit Region(size_t size) : bytes(size + 16) {}
    void* start() {
        return bytes.data();
    }
    alignas(8) std::vector<uint8_t> bytes;
};

// Gives each test a heap over its own cleared region, so the figures below can be worked out from
// 4096 bytes and do not depend on other tests.
class HeapTest : public testing::Test {
  protected:
    static constexpr size_t kRegion = 4096;
    void SetUp() override {
        // With a start on an 8-byte boundary and a size that is a multiple of 8, init has nothing
        // to trim, which the exact offsets and sizes in the tests depend on.
        memory_ = static_cast<uint8_t*>(aligned_alloc(8, kRegion));
        // Blocks are expected to read as zero, even where they cover memory that was never
        // allocated before, so the region starts out cleared.
        std::memset(memory_, 0, kRegion);
        ASSERT_TRUE(heap_.init(memory_, kRegion));
        // 4096 bytes less 8 for the end marker gives 4088.
        initial_ = heap_.get_free_bytes();
    }
    void TearDown() override {
        free(memory_);
    }

    // For requests that must succeed. A failure is recorded without stopping the test, so the
    // caller may still get a null pointer.
    void* allocate(size_t size) {
        HeapFault fault = HeapFault::None;
        void* p = heap_.allocate(size, &fault);
        EXPECT_EQ(fault, HeapFault::None) << "size " << size;
        EXPECT_NE(p, nullptr);
        return p;
    }
    void release(void* p) {
        EXPECT_EQ(heap_.release(p, nullptr), HeapFault::None);
    }
    // The first call, without a buffer, only asks for the number of blocks; the second fills a
    // vector of that size. The heap must not change between the two.
    std::vector<FreeBlockInfo> free_blocks() {
        std::vector<FreeBlockInfo> blocks(heap_.list_free_blocks(nullptr, 0));
        heap_.list_free_blocks(blocks.data(), blocks.size());
        return blocks;
    }
    // A block's header lies directly before the pointer handed out, and the free list reports
    // header addresses, so the two need this step to be compared.
    const uint8_t* header_of(const void* p) {
        return static_cast<const uint8_t*>(p) - kHeaderSize;
    }

    uint8_t* memory_ = nullptr;
    Heap heap_;
    // Free bytes of the untouched heap. Once a test has released everything, the count must be
    // back at this value.
    size_t initial_ = 0;
};

} // namespace

TEST_F(HeapTest, InitialLayout) {
    // One free block from the start to the end marker 8 bytes below the top.
    ASSERT_EQ(free_blocks().size(), 1U);
    EXPECT_EQ(free_blocks()[0].header, memory_);
    // The size of a free block includes its own header, so the one block accounts for all the free
    // bytes.
    EXPECT_EQ(initial_, kRegion - kHeaderSize);
    EXPECT_EQ(heap_.get_minimum_ever_free_bytes(), initial_);
    EXPECT_EQ(heap_.get_max_free_block(), initial_);
}

TEST_F(HeapTest, BlockSizeForRequest) {
    struct Case {
        size_t request;
        uint32_t block;
    };
    // A block is the request plus 8 header bytes, rounded up to a multiple of 8. A request of 9
    // needs 17 and gets 24; a request of 100 needs 108 and gets 112.
    const Case cases[] = {{1, 16},  {7, 16},  {8, 16},  {9, 24},    {16, 24},
                          {17, 32}, {24, 32}, {32, 40}, {100, 112}, {1000, 1008}};
    for(const Case& c : cases) {
        const size_t before = heap_.get_free_bytes();
        void* p = allocate(c.request);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0U);
        EXPECT_EQ(heap_.allocated_block_size(p), c.block) << c.request;
        EXPECT_EQ(before - heap_.get_free_bytes(), c.block) << c.request;
        // Releasing after each case restores the single large block, so the next request is again
        // cut from it and gets no leftover bytes.
        release(p);
        EXPECT_EQ(heap_.get_free_bytes(), initial_);
    }
}

// A request takes a whole free block when at most 16 bytes would remain,
// and splits it otherwise: the smallest free block ever made is 24 bytes.
TEST_F(HeapTest, SplitOnlyAboveSixteenBytesOfRemainder) {
    struct Case {
        size_t hole_request; // makes a free block of hole_request + 8
        size_t request;
        uint32_t taken;
        uint32_t tail; // 0: no free block left in the hole
    };
    const Case cases[] = {
        {48, 32, 56, 0},  // 56-byte hole, 40 wanted, 16 left: no split
        {56, 32, 40, 24}, // 64-byte hole: splits off 24
        {40, 32, 48, 0},  // 8 left
        {32, 32, 40, 0},  // exact fit
        {64, 8, 16, 56},
    };
    for(const Case& c : cases) {
        void* hole = allocate(c.hole_request);
        // The guard sits between the hole and the tail; without it the released hole would merge
        // with the tail and lose its size.
        void* guard = allocate(8);
        release(hole);
        const size_t before = heap_.get_free_bytes();

        void* p = allocate(c.request);
        // The hole lies at the lowest address, so a search in address order meets it before the
        // tail, although the tail would fit too.
        EXPECT_EQ(p, hole) << "first fit takes the hole";
        EXPECT_EQ(heap_.allocated_block_size(p), c.taken) << c.hole_request;
        EXPECT_EQ(before - heap_.get_free_bytes(), c.taken);
        const auto blocks = free_blocks();
        // The hole was used up completely, so the tail is the only free block.
        if(c.tail == 0) {
            ASSERT_EQ(blocks.size(), 1U);
        } else {
            // The list is in address order, so the split-off rest comes before the tail. In the
            // second case the 64-byte hole gives 40 bytes and leaves a block of 24 right behind
            // them.
            ASSERT_EQ(blocks.size(), 2U);
            EXPECT_EQ(blocks[0].header, header_of(p) + c.taken);
            EXPECT_EQ(blocks[0].size, c.tail);
        }
        release(p);
        release(guard);
        // Each case must leave one whole block, or the next hole would not be cut from the start
        // of the region.
        ASSERT_EQ(free_blocks().size(), 1U);
        ASSERT_EQ(heap_.get_free_bytes(), initial_);
    }
}

TEST_F(HeapTest, AdjacentBlocksMergeInEitherOrder) {
    // Releasing a first makes b join the free block before it; releasing b first makes a join the
    // free block behind it. Both paths must end in the same block.
    for(bool forward : {true, false}) {
        void* a = allocate(40);
        void* b = allocate(24);
        // Keeps b away from the tail, so that the merged block can be measured on its own.
        void* guard = allocate(8);
        release(forward ? a : b);
        // The neighbour is still in use, so the list holds the released block and the tail,
        // unmerged.
        EXPECT_EQ(free_blocks().size(), 2U);
        release(forward ? b : a);
        const auto blocks = free_blocks();
        ASSERT_EQ(blocks.size(), 2U) << "one merged block and the tail";
        EXPECT_EQ(blocks[0].header, header_of(a));
        // Requests of 40 and 24 take 48 and 32 bytes with their headers, so the merged block has
        // 80.
        EXPECT_EQ(blocks[0].size, 48U + 32U);
        release(guard);
        ASSERT_EQ(free_blocks().size(), 1U);
        EXPECT_EQ(free_blocks()[0].size, initial_);
    }
}

TEST_F(HeapTest, MiddleBlockJoinsBothNeighbours) {
    void* a = allocate(16);
    void* b = allocate(16);
    void* c = allocate(16);
    void* guard = allocate(16);
    release(a);
    release(c);
    // The blocks a and c are kept apart by b, which is still in use; the tail is the third entry.
    EXPECT_EQ(free_blocks().size(), 3U);
    release(b);
    ASSERT_EQ(free_blocks().size(), 2U);
    // Each request of 16 takes 24 bytes, and the three blocks become one of 72. A merge on one
    // side only would leave three entries in the list.
    EXPECT_EQ(free_blocks()[0].size, 72U);
    release(guard);
    ASSERT_EQ(free_blocks().size(), 1U);
}

// The listing walks the free list in chunks; chunks must join up to the
// whole list, in order, without repeats.
TEST_F(HeapTest, FreeBlocksInChunks) {
    std::vector<void*> blocks;
    for(int i = 0; i < 40; i++)
        blocks.push_back(allocate(16));
    // Every second block stays allocated, so the 20 released ones cannot merge. With the tail that
    // makes 21 entries.
    for(size_t i = 0; i < blocks.size(); i += 2)
        release(blocks[i]);
    const auto all = free_blocks();
    ASSERT_EQ(all.size(), 21U);

    std::vector<FreeBlockInfo> joined;
    // Null asks for the start of the list.
    const void* after = nullptr;
    for(;;) {
        FreeBlockInfo chunk[8];
        const size_t count = heap_.list_free_blocks_after(after, chunk, 8);
        joined.insert(joined.end(), chunk, chunk + count);
        // A short chunk marks the end: 21 entries arrive as 8, 8 and 5. If the list length were a
        // multiple of 8, one more call returning 0 would end the loop.
        if(count < 8)
            break;
        // The next call goes on behind this header, so the free list must stay unchanged while it
        // is being walked.
        after = chunk[count - 1].header;
    }
    ASSERT_EQ(joined.size(), all.size());
    for(size_t i = 0; i < all.size(); i++) {
        EXPECT_EQ(joined[i].header, all[i].header);
        EXPECT_EQ(joined[i].size, all[i].size);
    }
}

TEST_F(HeapTest, FreedMemoryIsClearedAndFreshMemoryReadsZero) {
    auto* a = static_cast<uint8_t*>(allocate(64));
    auto* b = static_cast<uint8_t*>(allocate(64));
    std::memset(a, 0xAB, 64);
    std::memset(b, 0xCD, 64);
    release(a);
    release(b); // merges into a, and with the tail
    // The 200 bytes cover all of a, the old header and data of b, the old header of the tail at
    // offset 136, and memory not used before. Headers absorbed by a merge must therefore be
    // cleared along with the data.
    auto* c = static_cast<uint8_t*>(allocate(200));
    EXPECT_EQ(c, a);
    for(int i = 0; i < 200; i++)
        ASSERT_EQ(c[i], 0) << i;
}

TEST_F(HeapTest, RequestsThatCannotBeMet) {
    HeapFault fault = HeapFault::None;
    EXPECT_EQ(heap_.allocate(0, &fault), nullptr);
    EXPECT_EQ(fault, HeapFault::ZeroSize);
    // The top bit of the 32-bit size field marks an allocated block, so a size of 2^31 cannot be
    // stored.
    EXPECT_EQ(heap_.allocate(size_t{1} << 31, &fault), nullptr);
    EXPECT_EQ(fault, HeapFault::OutOfMemory);
    // The low 32 bits of this value are zero; cut to 32 bits before the check, it would look like
    // a tiny request.
    EXPECT_EQ(heap_.allocate(size_t{1} << 40, &fault), nullptr);
    EXPECT_EQ(fault, HeapFault::OutOfMemory);
    // The request equals the region size, but only 4088 bytes are free and the block needs a
    // header as well.
    EXPECT_EQ(heap_.allocate(kRegion, &fault), nullptr);
    EXPECT_EQ(fault, HeapFault::OutOfMemory);

    // Enough free bytes in total, but no single block large enough.
    std::vector<void*> blocks;
    // Sixteen blocks of 208 bytes take 3328 and leave a tail of 760. Releasing every second one
    // adds eight separate holes, 2424 free bytes in all, yet no block can hold the 1008 bytes
    // needed below.
    for(int i = 0; i < 16; i++)
        blocks.push_back(allocate(200));
    for(size_t i = 0; i < blocks.size(); i += 2)
        release(blocks[i]);
    ASSERT_GT(heap_.get_free_bytes(), 1000U);
    EXPECT_EQ(heap_.allocate(1000, &fault), nullptr);
    EXPECT_EQ(fault, HeapFault::OutOfMemory);
    // Taking the eight holes from the total leaves the tail, the largest block at 760 bytes.
    EXPECT_EQ(heap_.get_max_free_block(), heap_.get_free_bytes() - 8 * 208U);

    // The largest block that fits takes everything.
    for(size_t i = 1; i < blocks.size(); i += 2)
        release(blocks[i]);
    // The request is 4088 less the 8-byte header, so the block takes the whole heap and nothing is
    // left to split off.
    void* all = allocate(initial_ - kHeaderSize);
    EXPECT_EQ(heap_.get_free_bytes(), 0U);
    EXPECT_EQ(heap_.get_minimum_ever_free_bytes(), 0U);
    release(all);
    EXPECT_EQ(heap_.get_minimum_ever_free_bytes(), 0U) << "the minimum never rises";
}

// Each bad pointer must be refused with its own fault and without any change to the heap; a true
// release at the end shows that the block survived the attempts.
TEST_F(HeapTest, FreeRejectsWhatIsNotAnAllocatedBlock) {
    auto* a = static_cast<uint8_t*>(allocate(32));
    struct Case {
        const char* what;
        void* pointer;
        HeapFault fault;
    };
    uint8_t outside[16];
    // The range check looks at where the header would lie. For the region start it would be 8
    // bytes below the region, and for the region end it would be the end marker itself, so both
    // count as out of region. The last three lie inside, but not where an allocated block begins.
    const Case cases[] = {
        {"null", nullptr, HeapFault::OutOfRegion},
        {"stack", outside + 8, HeapFault::OutOfRegion},
        {"before the region", memory_ - 64, HeapFault::OutOfRegion},
        {"first header", memory_, HeapFault::OutOfRegion},
        {"end marker", memory_ + kRegion, HeapFault::OutOfRegion},
        {"inside a block", a + 16, HeapFault::NotAllocated},
        {"misaligned", a + 1, HeapFault::NotAllocated},
        {"free memory", a + 256, HeapFault::NotAllocated},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(heap_.release(c.pointer, nullptr), c.fault) << c.what;
    }
    // Only a is still taken: 32 bytes plus its 8-byte header.
    EXPECT_EQ(heap_.get_free_bytes(), initial_ - 40);

    // A header claiming more than the region holds.
    auto* header = reinterpret_cast<BlockLink*>(a - kHeaderSize);
    // The header is damaged on purpose below, and the true values must return before the final
    // release.
    const BlockLink saved = *header;
    // Claims 65536 bytes in a region of 4096, so following this size would lead far past the end.
    header->size = kAllocatedBit | 0x10000;
    EXPECT_EQ(heap_.release(a, nullptr), HeapFault::OutOfRegion);
    // A block of size zero is just as impossible, since a header alone takes 8 bytes.
    header->size = kAllocatedBit | 0;
    EXPECT_EQ(heap_.release(a, nullptr), HeapFault::OutOfRegion);
    *header = saved;

    uint32_t size = 0;
    EXPECT_EQ(heap_.release(a, &size), HeapFault::None);
    // The reported size is that of the whole block, header included.
    EXPECT_EQ(size, 40U);
    // The address is still inside the region, but the block is no longer marked as allocated.
    EXPECT_EQ(heap_.release(a, nullptr), HeapFault::NotAllocated) << "double free";
    EXPECT_EQ(heap_.get_free_bytes(), initial_);
}

// A pointer outside the region must be refused before its would-be header
// is read: here that header lies on a page that cannot be read at all.
TEST(HeapRegion, ForeignPointerIsRefusedWithoutReadingItsHeader) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    auto* map = static_cast<uint8_t*>(
        mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(map, MAP_FAILED);
    // The first of the three pages becomes unreadable and the heap gets the other two, so reading
    // just below the region would kill the process.
    ASSERT_EQ(mprotect(map, page, PROT_NONE), 0);
    Heap heap;
    ASSERT_TRUE(heap.init(map + page, 2 * page));
    // Its header would be the last 8 bytes of the unreadable page.
    EXPECT_EQ(heap.release(map + page, nullptr), HeapFault::OutOfRegion);
    // The size query refuses the same pointer and answers 0 instead of reading the header.
    EXPECT_EQ(heap.allocated_block_size(map + page), 0U);
    munmap(map, 3 * page);
}

#if defined(__SANITIZE_ADDRESS__)
// Firmware bugs inside the region are reported as for any other heap.
TEST(HeapSanitizer, UseAfterFreeIsReported) {
    alignas(8) static uint8_t buffer[1024];
    static Heap heap;
    ASSERT_TRUE(heap.init(buffer, sizeof(buffer)));
    HeapFault fault = HeapFault::None;
    // Volatile keeps the compiler from dropping the writes, which have no other visible effect.
    auto* p = static_cast<volatile uint8_t*>(heap.allocate(32, &fault));
    // The last byte of the request must be writable without a report; only the write after the
    // release may raise one.
    p[31] = 1;
    ASSERT_EQ(heap.release(const_cast<uint8_t*>(p), nullptr), HeapFault::None);
    // The heap marks released memory as poisoned by hand, which AddressSanitizer reports under
    // this name.
    EXPECT_DEATH(p[0] = 1, "use-after-poison");
}
#endif

TEST(HeapRegion, InitRules) {
    Heap heap;
    alignas(8) static uint8_t buffer[256];
    EXPECT_FALSE(heap.init(nullptr, 256));
    EXPECT_FALSE(heap.init(buffer, 16)) << "no room for a block";
    // The buffer has only 256 bytes, so init must refuse from the size alone, before it writes at
    // the far end.
    EXPECT_FALSE(heap.init(buffer, size_t{1} << 31)) << "sizes live in 31 bits";

    // An unaligned region is aligned inwards at both ends.
    ASSERT_TRUE(heap.init(buffer + 3, 200));
    std::vector<FreeBlockInfo> blocks(1);
    ASSERT_EQ(heap.list_free_blocks(blocks.data(), 1), 1U);
    // Offset 3 rounds up to 8. At the other end 203 rounds down to 200, and the marker takes the
    // last 8 bytes of that.
    EXPECT_EQ(blocks[0].header, buffer + 8);
    // End marker: (8 + 192 - 8) rounded down = 192 from buffer; block 184.
    EXPECT_EQ(blocks[0].size, 192U - 8U);
}

// ---------------------------------------------------------------------------
// Model-based random test. The reference keeps the free list as a map from
// offset to size and applies the rules independently; after every step the
// engine's free list, counters and the contents of every live block must
// agree with it.

namespace {

// Works only with offsets and keeps its records outside the region, so damage to the engine's
// headers cannot spread to it. It tracks free blocks only; the test supplies the size of a block
// when it is released.
class Reference {
  public:
    explicit Reference(uint32_t size) {
        free_[0] = size;
        free_bytes_ = size;
        minimum_ = size;
    }

    // Returns the offset the allocation must get, or -1.
    int64_t allocate(size_t request, uint32_t* taken) {
        // Header plus request, rounded up to 8: a request of 100 gives 115 before masking and 112
        // after it.
        const uint32_t wanted = static_cast<uint32_t>((request + 8 + 7) & ~size_t{7});
        if(wanted > free_bytes_)
            return -1;
        // The map is sorted by offset, so the first block large enough is also the one at the
        // lowest address, as first fit demands.
        for(auto it = free_.begin(); it != free_.end(); ++it) {
            if(it->second < wanted)
                continue;
            const uint32_t offset = it->first;
            const uint32_t size = it->second;
            // Erasing makes the iterator invalid, so the offset and size were copied out before.
            free_.erase(it);
            *taken = size;
            // A 64-byte block with 40 wanted leaves 24 and is split. A 56-byte block leaves 16 and
            // is handed out whole, so taken stays at 56.
            if(size - wanted > 16) {
                free_[offset + wanted] = size - wanted;
                *taken = wanted;
            }
            free_bytes_ -= *taken;
            // Only an allocation can lower the free count, so release has no need to touch the
            // minimum.
            minimum_ = std::min(minimum_, free_bytes_);
            return offset;
        }
        return -1;
    }

    // Joins the block with the free one before it, then with the one behind it. With free blocks
    // of 24 bytes at offsets 0 and 48, releasing 24 bytes at 24 first gives 48 bytes at 0 and then
    // 72 bytes at 0.
    void release(uint32_t offset, uint32_t size) {
        free_bytes_ += size;
        // The first free block at or behind the released one, which makes the entry before it the
        // only possible neighbour on the lower side.
        auto next = free_.lower_bound(offset);
        if(next != free_.begin()) {
            auto prev = std::prev(next);
            if(prev->first + prev->second == offset) {
                offset = prev->first;
                size += prev->second;
                // Erasing a map entry leaves iterators to other entries valid, so next can still
                // be used below.
                free_.erase(prev);
            }
        }
        // Uses the offset and size after the first merge, so a block between two free ones ends up
        // as a single entry.
        if(next != free_.end() && offset + size == next->first) {
            size += next->second;
            free_.erase(next);
        }
        free_[offset] = size;
    }

    const std::map<uint32_t, uint32_t>& free_list() const {
        return free_;
    }
    size_t free_bytes() const {
        return free_bytes_;
    }
    size_t minimum() const {
        return minimum_;
    }

  private:
    // Offset of each free block mapped to its size, header included. Blocks that touch are joined
    // on release, so no two entries are adjacent.
    std::map<uint32_t, uint32_t> free_;
    size_t free_bytes_;
    size_t minimum_;
};

// An allocated block and the byte value written through all of its requested bytes, kept so that a
// later overwrite can be noticed.
struct Live {
    uint8_t* pointer;
    size_t request;
    uint8_t fill;
};

} // namespace

TEST(HeapModel, RandomOperationsAgreeWithTheReference) {
    constexpr size_t kSize = 64 * 1024;
    // The seeds are fixed and the output of mt19937 is set by the C++ standard, which makes a
    // failure at a given seed and step repeatable.
    for(uint32_t seed = 1; seed <= 8; seed++) {
        // The 8 spare bytes leave room to round the start up to an 8-byte boundary and still have
        // the full size behind it.
        std::vector<uint8_t> storage(kSize + 8);
        auto* start = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(storage.data()) + 7) &
                                                 ~uintptr_t{7});
        Heap heap;
        ASSERT_TRUE(heap.init(start, kSize));
        // Takes its size from the engine, so the end marker is already left out: 65536 less 8
        // gives 65528.
        Reference model(static_cast<uint32_t>(heap.get_free_bytes()));
        std::vector<Live> live;
        std::mt19937 random(seed);

        for(int step = 0; step < 4000; step++) {
            // Slightly more allocations than releases, so the heap tends to fill up and failed
            // requests get tested too. With nothing live, an allocation is the only choice.
            const bool do_allocate = live.empty() || random() % 100 < 55;
            if(do_allocate) {
                // Mostly small blocks, sometimes large ones.
                const size_t request =
                    random() % 10 == 0 ? 1 + random() % 8000 : 1 + random() % 120;
                uint32_t taken = 0;
                const int64_t expected = model.allocate(request, &taken);
                HeapFault fault = HeapFault::None;
                auto* p = static_cast<uint8_t*>(heap.allocate(request, &fault));
                // The model found no block, so the engine must refuse as well. Neither side has
                // changed, and the next completed step compares them again.
                if(expected < 0) {
                    ASSERT_EQ(p, nullptr) << "seed " << seed << " step " << step;
                    ASSERT_EQ(fault, HeapFault::OutOfMemory);
                    continue;
                }
                ASSERT_EQ(fault, HeapFault::None);
                // Going back over the header and subtracting the start gives the block's offset,
                // the unit in which the model answers.
                ASSERT_EQ(p - kHeaderSize - start, expected) << "first fit, step " << step;
                ASSERT_EQ(heap.allocated_block_size(p), taken);
                for(size_t i = 0; i < request; i++)
                    ASSERT_EQ(p[i], 0) << "fresh memory";
                // From 1 to 255, never 0, so that the fill differs from cleared memory.
                const auto fill = static_cast<uint8_t>(1 + random() % 255);
                std::memset(p, fill, request);
                live.push_back({p, request, fill});
            } else {
                const size_t index = random() % live.size();
                // Copied before the erase, which moves the later entries and would leave a
                // reference pointing at another block.
                const Live victim = live[index];
                live.erase(live.begin() + static_cast<long>(index));
                uint32_t size = 0;
                ASSERT_EQ(heap.release(victim.pointer, &size), HeapFault::None);
                // The size reported by the engine was already compared with the model when the
                // block was allocated. It includes any remainder that was too small to split off.
                model.release(static_cast<uint32_t>(victim.pointer - kHeaderSize - start), size);
#if !defined(__SANITIZE_ADDRESS__) // freed memory is poisoned there
                // Covers the whole block behind its header, so the rounding bytes after the
                // request are checked too.
                for(size_t i = 0; i < size - kHeaderSize; i++) {
                    ASSERT_EQ(victim.pointer[i], 0) << "cleared on free";
                }
#endif
            }

            // Free list: address order, no neighbours left unmerged, and
            // equal to the reference.
            std::vector<FreeBlockInfo> blocks(heap.list_free_blocks(nullptr, 0));
            heap.list_free_blocks(blocks.data(), blocks.size());
            ASSERT_EQ(blocks.size(), model.free_list().size()) << "step " << step;
            size_t sum = 0;
            auto expected_block = model.free_list().begin();
            // Both lists are in address order and were found equal in length, so the second
            // iterator cannot run past its end.
            for(size_t i = 0; i < blocks.size(); i++, ++expected_block) {
                const auto offset = static_cast<const uint8_t*>(blocks[i].header) - start;
                ASSERT_EQ(offset, expected_block->first);
                ASSERT_EQ(blocks[i].size, expected_block->second);
                if(i > 0) {
                    ASSERT_GT(blocks[i].header, blocks[i - 1].header);
                    // If one block ended exactly where the next begins, a merge would have been
                    // missed.
                    ASSERT_NE(static_cast<const uint8_t*>(blocks[i - 1].header) +
                                  blocks[i - 1].size,
                              blocks[i].header)
                        << "adjacent free blocks";
                }
                sum += blocks[i].size;
            }
            // The engine keeps its free count separately from the list, so the two could drift
            // apart; the sum shows that they agree.
            ASSERT_EQ(heap.get_free_bytes(), sum);
            ASSERT_EQ(heap.get_free_bytes(), model.free_bytes());
            ASSERT_EQ(heap.get_minimum_ever_free_bytes(), model.minimum());

            // Live blocks keep their contents: nothing overlaps.
            if(step % 16 == 0) {
                for(const Live& block : live) {
                    for(size_t i = 0; i < block.request; i++) {
                        ASSERT_EQ(block.pointer[i], block.fill) << "step " << step;
                    }
                }
            }
        }
        // With all live blocks returned, no allocated block is left to separate free ones, so a
        // single entry must remain.
        for(const Live& block : live)
            ASSERT_EQ(heap.release(block.pointer, nullptr), HeapFault::None);
        std::vector<FreeBlockInfo> blocks(2);
        ASSERT_EQ(heap.list_free_blocks(blocks.data(), 2), 1U) << "everything merges back";
    }
}
