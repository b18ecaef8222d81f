// The memory manager as firmware code sees it: malloc and friends (this
// test links with the firmware's allocation wrapping), zero-fill, the
// figures, the listing, the thread trace, the pool and the halts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "FreeRTOS.h"
#include "host_kernel.h"
#include "task.h"

#include "core/init.h"
#include "mivo_core_test.h"
#include "core/memmgr.h"
#include "core/thread.h"
#include "mivo_hal_memory.h"

namespace {

// Needed only by the halt case that asks for the current task handle: the halt cases are plain
// TESTs without the fixture, so that one starts the core itself.
void start_core() {
    mivo_test::core_start();
}

class MemmgrTest : public mivo_test::CoreTest {};

} // namespace

TEST_F(MemmgrTest, MallocTakesSixteenBytesForOneAndReadsZero) {
    // Costs are measured as the drop in free heap, which includes the block's header as well as
    // the caller's bytes.
    const size_t before = memmgr_get_free_heap();
    auto* p = static_cast<unsigned char*>(malloc(1));
    // The eight-byte header plus one byte makes 9, rounded up to the next multiple of 8: 16. The
    // other sizes in these tests follow the same sum.
    EXPECT_EQ(before - memmgr_get_free_heap(), 16U);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0U);
    free(p);
    EXPECT_EQ(memmgr_get_free_heap(), before);
    free(nullptr);
    EXPECT_EQ(memmgr_get_free_heap(), before);
}

TEST_F(MemmgrTest, MemoryIsZeroFilledEvenWhereTheCallerWroteBefore) {
    // Each round dirties its block before freeing it, so a later round that gets the same memory
    // back would read 0x5A unless the allocator clears it on the way.
    for(int round = 0; round < 3; round++) {
        auto* p = static_cast<unsigned char*>(malloc(300));
        for(int i = 0; i < 300; i++)
            ASSERT_EQ(p[i], 0) << i;
        std::memset(p, 0x5A, 300);
        free(p);
    }
    // 200 bytes fit into the area the 300-byte blocks just left, so calloc is likely to be tested
    // on dirty memory too.
    auto* c = static_cast<uint32_t*>(calloc(50, sizeof(uint32_t)));
    for(int i = 0; i < 50; i++)
        ASSERT_EQ(c[i], 0U);
    free(c);
}

TEST_F(MemmgrTest, Realloc) {
    auto* p = static_cast<char*>(malloc(10));
    std::memcpy(p, "0123456789", 10);
    // Only the old block's contents may be carried over. Copying 100 bytes from the smaller block
    // would drag in whatever lies behind it, and the loop below would find it.
    auto* grown = static_cast<char*>(realloc(p, 100));
    EXPECT_EQ(std::memcmp(grown, "0123456789", 10), 0);
    for(int i = 10; i < 100; i++)
        ASSERT_EQ(grown[i], 0) << "nothing beyond the old block";

    auto* shrunk = static_cast<char*>(realloc(grown, 4));
    EXPECT_EQ(std::memcmp(shrunk, "0123", 4), 0);

    // Taken after the shrink, so the difference shows only what size 0 gives back. At least 16 is
    // asked for, as 4 + 8 rounds to 16 and the shrunk block may still be larger than that.
    const size_t before = memmgr_get_free_heap();
    EXPECT_EQ(realloc(shrunk, 0), nullptr);
    EXPECT_GE(memmgr_get_free_heap() - before, 16U) << "size 0 frees";

    const size_t before_fresh = memmgr_get_free_heap();
    // 20 + 8 = 28, rounded up to 32.
    auto* fresh = static_cast<char*>(realloc(nullptr, 20));
    EXPECT_EQ(before_fresh - memmgr_get_free_heap(), 32U) << "null behaves as malloc";
    free(fresh);
}

TEST_F(MemmgrTest, StrdupCopiesWithTerminator) {
    char* copy = strdup("orlume");
    EXPECT_STREQ(copy, "orlume");
    free(copy);
    char* empty = memmgr_strdup("");
    EXPECT_STREQ(empty, "");
    memmgr_free(empty);
}

TEST_F(MemmgrTest, Figures) {
    const MivoHalMemoryRegion* region = mivo_hal_memory_get_region(0);
    EXPECT_EQ(memmgr_get_total_heap(), region->size_bytes);
    EXPECT_LE(memmgr_get_free_heap(), memmgr_get_total_heap());
    EXPECT_LE(memmgr_get_minimum_free_heap(), memmgr_get_free_heap());
    // The largest free block is one part of the free total, so it can equal that figure but not
    // exceed it.
    EXPECT_LE(memmgr_heap_get_max_free_block(), memmgr_get_free_heap());

    const size_t before = memmgr_get_free_heap();
    // Half the free heap has to fit into a single block. A badly split heap would halt here with
    // "out of memory" instead of returning null.
    void* big = malloc(before / 2);
    EXPECT_LE(memmgr_get_minimum_free_heap(), memmgr_get_free_heap());
    // Read while the big block is still held, so it records the low point. Freeing the block
    // restores the free figure but must not raise this one.
    const size_t low = memmgr_get_minimum_free_heap();
    free(big);
    EXPECT_EQ(memmgr_get_free_heap(), before);
    EXPECT_EQ(memmgr_get_minimum_free_heap(), low) << "the minimum stays";
}

// The pool reports no space of its own, so a request to it must show up in the heap's figures: 100
// + 8 = 108, rounded up to 112.
TEST_F(MemmgrTest, PoolFallsBackToTheHeap) {
    EXPECT_EQ(memmgr_pool_get_free(), 0U);
    EXPECT_EQ(memmgr_pool_get_max_block(), 0U);
    const size_t before = memmgr_get_free_heap();
    auto* p = static_cast<unsigned char*>(memmgr_alloc_from_pool(100));
    EXPECT_EQ(before - memmgr_get_free_heap(), 112U);
    EXPECT_EQ(p[99], 0);
}

namespace {

// Collects output that may arrive in several pieces. The callback is a plain function with a
// context pointer, so the object travels through `context`; the data comes with a size and is
// appended by it, without relying on a terminator.
struct Capture {
    std::string text;
    static void write(const char* data, size_t size, void* context) {
        static_cast<Capture*>(context)->text.append(data, size);
    }
};

// Runs `body` in a MivoThread whose standard output is captured, and
// returns what it printed (to its own output or, if printf is not routed
// to threads, to the process's).
template <typename Body> std::string printed_by_thread(Body body) {
    // Lives on this stack and is written from the other thread, so run_in_thread must not return
    // before the body has ended.
    Capture capture;
    testing::internal::CaptureStdout();
    mivo_test::run_in_thread([&] {
        mivo_thread_set_stdout_callback(Capture::write, &capture);
        body();
        // Two buffers may hold text: the C library's and the thread's own. Both are emptied inside
        // the thread, before the captures are read.
        fflush(stdout);
        mivo_thread_stdout_flush();
        return 0;
    });
    return capture.text + testing::internal::GetCapturedStdout();
}

} // namespace

TEST_F(MemmgrTest, ListingShowsMergedBlocksOnce) {
    // Declared outside the lambda because the address is needed afterwards to find the block in
    // the listing. By then it serves as a number only.
    void* a = nullptr;
    const std::string listing = printed_by_thread([&] {
        a = malloc(40);
        void* b = malloc(40);
        // Sits behind b so that the freed pair cannot merge with the free space beyond it, which
        // would spoil the expected size of 96. It is freed only after the listing is printed.
        void* guard = malloc(8);
        free(a);
        free(b);
        memmgr_heap_printf_free_blocks();
        free(guard);
    });

    char a_header[32];
    // The listing names a block by its header, eight bytes before the pointer malloc returned.
    snprintf(a_header, sizeof(a_header), "%p", static_cast<void*>(static_cast<char*>(a) - 8));
    const std::regex line("A (0x[0-9a-f]+) S ([0-9]+)\r\n");
    size_t lines = 0;
    size_t merged = 0;
    uintptr_t previous = 0;
    for(std::sregex_iterator it(listing.begin(), listing.end(), line), end; it != end; ++it) {
        lines++;
        const uintptr_t address = std::stoull((*it)[1], nullptr, 16);
        EXPECT_GT(address, previous) << "address order";
        previous = address;
        if((*it)[1] == a_header) {
            merged++;
            // Two blocks of 40 + 8 = 48 bytes each, merged into 96.
            EXPECT_EQ((*it)[2], "96") << "a and b listed as one block";
        }
    }
    EXPECT_EQ(merged, 1U) << listing;
    // The merged pair and at least one more free block, such as the space behind the guard.
    EXPECT_GE(lines, 2U);
    EXPECT_EQ(std::regex_replace(listing, line, ""), "") << "nothing but listing lines";
}

TEST_F(MemmgrTest, ThreadTraceCountsLiveBlocks) {
    MivoThreadId self = xTaskGetCurrentTaskHandle();
    EXPECT_EQ(memmgr_heap_get_thread_memory(self), MEMMGR_THREAD_MEMORY_UNKNOWN);

    memmgr_heap_enable_thread_trace(self);
    // Requests of 1, 8 and 3 bytes each take 16 with their header, so the trace counts 48.
    void* blocks[3] = {malloc(1), malloc(8), malloc(3)};
    EXPECT_EQ(memmgr_heap_get_thread_memory(self), 48U);
    free(blocks[1]);
    EXPECT_EQ(memmgr_heap_get_thread_memory(self), 32U);

    // Freed by another thread: no longer counted, even once the address is
    // handed out again to someone else.
    std::vector<void*> others;
    // This thread's own allocations must not be charged to `self`. It keeps every block it gets,
    // which forces the allocator to move on until it hands out the address of blocks[0] again; the
    // loop limit only stops a search that never succeeds.
    std::thread([&] {
        free(blocks[0]);
        for(int i = 0; i < 100000; i++) {
            void* p = malloc(1);
            others.push_back(p);
            if(p == blocks[0])
                break;
        }
    }).join();
    ASSERT_EQ(others.back(), blocks[0]) << "the address was reused";
    // Only blocks[2] is left. A trace that remembered bare addresses would count the reused one as
    // well and report 32.
    EXPECT_EQ(memmgr_heap_get_thread_memory(self), 16U);

    memmgr_heap_disable_thread_trace(self);
    EXPECT_EQ(memmgr_heap_get_thread_memory(self), MEMMGR_THREAD_MEMORY_UNKNOWN);
    // Allocated while traced and freed after tracing ended, which must work like any other free.
    free(blocks[2]);
    // The last entry equals blocks[0], but it belongs to the newer malloc, so this is its first
    // free.
    for(void* p : others)
        free(p);
}

TEST_F(MemmgrTest, ConcurrentUseKeepsTheHeapWhole) {
    const size_t before = memmgr_get_free_heap();
    std::vector<std::thread> threads;
    // The seed is also the fill byte. It is never 0, so leftovers fail the zero check, and it
    // differs per thread, so a block shared by two threads shows a foreign value.
    for(unsigned seed = 1; seed <= 4; seed++) {
        threads.emplace_back([seed] {
            std::mt19937 random(seed);
            std::vector<std::pair<unsigned char*, size_t>> live;
            for(int step = 0; step < 5000; step++) {
                if(live.empty() || random() % 2 == 0) {
                    // 1 to 200 bytes; a size of 0 would halt.
                    const size_t size = 1 + random() % 200;
                    auto* p = static_cast<unsigned char*>(malloc(size));
                    for(size_t i = 0; i < size; i++) {
                        // A failed gtest assertion would only leave this lambda, so corruption
                        // ends the whole process instead.
                        if(p[i] != 0)
                            std::abort();
                    }
                    std::memset(p, static_cast<int>(seed), size);
                    live.emplace_back(p, size);
                } else {
                    const size_t index = random() % live.size();
                    for(size_t i = 0; i < live[index].second; i++) {
                        if(live[index].first[i] != seed)
                            std::abort();
                    }
                    free(live[index].first);
                    live.erase(live.begin() + static_cast<long>(index));
                }
            }
            for(auto& [p, size] : live)
                free(p);
        });
    }
    for(auto& thread : threads)
        thread.join();
    // Compared after all joins. The figure returns to its start only if no block was lost or
    // counted twice.
    EXPECT_EQ(memmgr_get_free_heap(), before);
}

// The halt cases make requests the compiler can see are absurd: that is the point.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Walloc-size-larger-than="
#pragma GCC diagnostic ignored "-Wunused-result"
TEST(MemmgrDeathTest, Halts) {
    // `call` is a plain function pointer, so the lambdas cannot capture anything. `message` is a
    // regular expression, hence the escaped parentheses.
    struct Case {
        const char* what;
        void (*call)();
        const char* message;
    };
    // The two calloc cases overflow at different widths: 0x10000 * 0x10000 is 2^32, which becomes
    // 0 in 32 bits, while SIZE_MAX / 2 * 4 wraps in size_t itself. Asking for the total heap fails
    // because the header no longer fits.
    const Case cases[] = {
        {"malloc(0)", [] { (void)malloc(0); }, "malloc\\(0\\)"},
        {"pvPortMalloc(0)", [] { (void)pvPortMalloc(0); }, "malloc\\(0\\)"},
        {"bit 31", [] { (void)malloc(size_t{1} << 31); }, "out of memory"},
        {"beyond 32 bits", [] { (void)malloc(size_t{1} << 40); }, "out of memory"},
        {"larger than the heap", [] { (void)malloc(memmgr_get_total_heap()); }, "out of memory"},
        {"calloc product", [] { (void)calloc(0x10000, 0x10000); }, "out of memory"},
        {"calloc wrap", [] { (void)calloc(SIZE_MAX / 2, 4); }, "out of memory"},
        {"double free",
         [] {
             void* p = malloc(8);
             free(p);
             free(p);
         },
         "FreeRTOS Assert"},
        {"inside a block",
         [] {
             // 16 bytes in, the pointer is still aligned and inside the heap, but the eight bytes
             // before it are zeroed contents and no header. Bad pointers within the heap end in
             // the FreeRTOS assert, those from outside in mivo_assert.
             auto* p = static_cast<char*>(malloc(64));
             free(p + 16);
         },
         "FreeRTOS Assert"},
        {"C library pointer",
         [] {
             // The offset of 8 keeps the place where a header would be inside the array, so
             // looking there stays within its bounds.
             auto foreign = std::make_unique<char[]>(64);
             free(foreign.get() + 8);
         },
         "mivo_assert failed"},
        {"stack pointer",
         [] {
             char local[16];
             free(local + 8);
         },
         "mivo_assert failed"},
        {"realloc of a foreign pointer",
         [] {
             auto foreign = std::make_unique<char[]>(64);
             (void)realloc(foreign.get() + 8, 100);
         },
         "mivo_assert failed"},
        {"strdup(NULL)",
         [] {
             // The C library declares the argument non-null; the memory
             // manager's strdup still refuses one. Called through a plain
             // pointer so the call itself stays defined.
             char* (*volatile dup)(const char*) = strdup;
             const char* volatile none = nullptr;
             (void)dup(none);
         },
         "mivo_check failed"},
        {"malloc in ISR",
         [] {
             HostKernelIsrScope isr(12);
             (void)malloc(8);
         },
         "memmgt in ISR"},
        {"free in ISR",
         [] {
             // Allocated before the scope begins, so that free is the call that halts.
             void* p = malloc(8);
             HostKernelIsrScope isr(12);
             free(p);
         },
         "memmgt in ISR"},
        {"trace twice",
         [] {
             start_core();
             memmgr_heap_enable_thread_trace(xTaskGetCurrentTaskHandle());
             memmgr_heap_enable_thread_trace(xTaskGetCurrentTaskHandle());
         },
         "mivo_check failed"},
        {"untrace untraced",
         [] { memmgr_heap_disable_thread_trace(reinterpret_cast<MivoThreadId>(0x1234)); },
         "mivo_check failed"},
    };
    for(const Case& c : cases) {
        // Each call runs in a child process, so a halt ends only that child and the cases do not
        // affect each other.
        EXPECT_EXIT(c.call(), testing::ExitedWithCode(70), c.message) << c.what;
    }
}
#pragma GCC diagnostic pop
