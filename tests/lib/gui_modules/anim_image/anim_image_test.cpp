// Animated images: header checks, ranges, the waiting range, callbacks and
// the title card's bounce, with LVGL's timers on a hand-moved tick.
#include "gui_modules/anim_image.h"
#include "gui_modules/anim_title_card.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/check.h"
#include "core/memmgr.h"
#include "gui_modules/load_error_image.h"
#include "mivo_core_test.h"
#include "storage_test_env.h"
#include "toolbox/load_limit.h"

namespace {

// LVGL's whole notion of time in these tests: SetUp sets it and advance moves it, so no timer
// comes due by real time passing.
uint32_t test_tick;
uint32_t tick_now() {
    return test_tick;
}

// Lowest byte first: 105 becomes 69 00 00 00 in hex.
void put32(std::string& s, uint32_t v) {
    for(int i = 0; i < 4; i++)
        s.push_back(char((v >> (8 * i)) & 0xFF));
}

// The defaults describe a valid file: a 28-byte header and 3 frames of 10 x 2 x 1 = 20 bytes, 88
// bytes in all. A case changes what it is about and leaves the rest valid.
struct AnimParams {
    uint32_t magic = 105;
    uint32_t version = 0;
    uint32_t fps = 10;
    uint32_t bpp = 1;
    uint32_t width = 10;
    uint32_t height = 2;
    uint32_t frames = 3;
    long extra_bytes = 0; // added to (or cut from) the exact size
    bool whole = false;   // a file of 1 MiB or more gets its frames too
};

// Frame i is filled with the byte i, so a shown frame tells its index.
std::string anim_file(const AnimParams& params) {
    std::string s;
    // The order is that of the header's fields and must stay so, as the loader reads them by
    // position.
    for(uint32_t v : {params.magic, params.version, params.fps, params.bpp, params.width,
                      params.height, params.frames})
        put32(s, v);
    // Widened before multiplying, so that large sizes are not cut to 32 bits here.
    const size_t frame = size_t(params.width) * params.height * params.bpp;
    const size_t total = frame * params.frames;
    // From 1 MiB up the frames are left out unless whole is set; otherwise the 65536 x 65536 case
    // would build 4 GiB. Such a file is just its 28-byte header.
    if(total < (1u << 20)) {
        for(uint32_t i = 0; i < params.frames; i++)
            s.append(frame, char(i & 0xFF));
    } else if(params.whole) {
        s.append(total, '\0');
    }
    // Applied last, to the finished file. A cut must not be larger than the file, or the new size
    // would wrap.
    if(params.extra_bytes >= 0)
        s.append(size_t(params.extra_bytes), '\0');
    else
        s.resize(s.size() - size_t(-params.extra_bytes));
    return s;
}

class AnimImageTest : public ::testing::Test {
  protected:
    // GoogleTest calls this once for each suite built on the fixture, so it runs again for
    // AnimImageHeaderTest in the same process.
    static void SetUpTestSuite() {
        storage_test::prepare_board();
        storage_test::start_service();
    }
    void SetUp() override {
        // Set before LVGL starts, so its timers begin from the same tick in every case.
        test_tick = 1000;
        mivo_test::run_in_thread([this] {
            lv_init();
            lv_tick_set_cb(tick_now);
            display = lv_display_create(72, 16);
            lv_display_set_default(display);
            root = widget_alloc(lv_display_get_screen_active(display));
            return 0;
        });
    }
    void TearDown() override {
        // Takes LVGL down with the display and the screen, so a case must free its images before
        // it ends.
        mivo_test::run_in_thread([] {
            lv_deinit();
            return 0;
        });
    }
    // Runs body on a core thread (storage calls need one) under LVGL's lock.
    void on_gui(const std::function<void()>& body) {
        // The body is held by reference and may fill the caller's locals, which are read after the
        // thread is done.
        mivo_test::run_in_thread([&body] {
            lv_lock();
            body();
            lv_unlock();
            return 0;
        });
    }
    // Moves the tick by ms and lets LVGL run its due timers (the handler
    // takes LVGL's lock itself).
    void advance(uint32_t ms) {
        // A due timer runs once per handler call however far the tick has jumped, so playback
        // cases step by one frame period at a time; a larger step would still show just the next
        // frame.
        test_tick += ms;
        mivo_test::run_in_thread([] {
            lv_timer_handler();
            return 0;
        });
    }
    // The index of the shown frame (every byte of frame i is i).
    static int shown(AnimImage* a) {
        // Gives -1 when there is no frame buffer. The fill is the index's low byte, so it names a
        // frame clearly up to 256 frames.
        return a->canvas_buf ? a->canvas_buf[0] : -1;
    }
    static bool placeholder(AnimImage* a) {
        return lv_image_get_src(a->canvas) == &load_error_image;
    }
    // The image is returned even when its source was refused, so the caller frees it in both
    // cases, inside on_gui. The file is written before LVGL's lock is taken.
    AnimImage* load(const std::string& name, const AnimParams& params, bool* ok = nullptr) {
        const std::string path = "/ext/anim_test/" + name + ".anim";
        storage_test::write_file(path, anim_file(params));
        AnimImage* a = nullptr;
        bool loaded = false;
        on_gui([&] {
            a = anim_image_alloc(root);
            loaded = anim_image_set_source(a, path.c_str());
        });
        if(ok)
            *ok = loaded;
        return a;
    }
    lv_display_t* display = nullptr;
    Widget* root = nullptr;
};

// The name serves as file name and as the test's suffix, so it must be unique and made of letters,
// digits or underscores.
struct HeaderCase {
    const char* name;
    AnimParams params;
    bool accepted;
};
// GoogleTest finds this by argument type and prints the name in its messages instead of the
// struct's raw bytes.
void PrintTo(const HeaderCase& c, std::ostream* os) {
    *os << c.name;
}
class AnimImageHeaderTest : public AnimImageTest,
                            public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(AnimImageHeaderTest, AcceptsOnlyValidFiles) {
    const HeaderCase& c = GetParam();
    bool ok = false;
    AnimImage* a = load(c.name, c.params, &ok);
    EXPECT_EQ(ok, c.accepted);
    // The return value, is_loaded and the placeholder must all tell the same story.
    EXPECT_EQ(a->is_loaded, c.accepted);
    EXPECT_EQ(placeholder(a), !c.accepted);
    if(!c.accepted) {
        // Nothing plays and no tick touches the file.
        EXPECT_TRUE(lv_timer_get_paused(a->timer));
        advance(1000);
    }
    on_gui([a] { anim_image_free(a); });
}

// Works on a copy and returns it, so calls can be nested to change several fields, as the overflow
// case does.
AnimParams with(AnimParams s, uint32_t AnimParams::*field, uint32_t value) {
    s.*field = value;
    return s;
}
AnimParams sized(long extra) {
    AnimParams s;
    s.extra_bytes = extra;
    return s;
}

// With a single frame, the file's data is exactly the frame buffer that the loader would need.
AnimParams frame_of(uint32_t width, uint32_t height, uint32_t bpp, bool whole) {
    AnimParams s;
    s.width = width;
    s.height = height;
    s.bpp = bpp;
    s.frames = 1;
    s.whole = whole;
    return s;
}

// The file is built to match its header even in refused cases such as Bpp2 or ZeroFrames, so the
// size check cannot be what refuses them. The bound is 320 x 160 x 3 = 153600 bytes, and 321
// columns make 154080. The 2400 x 2400 file needs whole set: it passes 1 MiB, and without its
// frames it would fail for its size instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnimImageHeaderTest,
    ::testing::Values(
        HeaderCase{"Exact88Bytes", {}, true}, HeaderCase{"OneByteMore", sized(1), false},
        HeaderCase{"OneByteLess", sized(-1), false},
        HeaderCase{"Fps100", with({}, &AnimParams::fps, 100), true},
        HeaderCase{"Fps101", with({}, &AnimParams::fps, 101), false},
        HeaderCase{"Fps0", with({}, &AnimParams::fps, 0), true},
        HeaderCase{"WrongMagic", with({}, &AnimParams::magic, 104), false},
        HeaderCase{"WrongVersion", with({}, &AnimParams::version, 1), false},
        HeaderCase{"Bpp2", with({}, &AnimParams::bpp, 2), false},
        HeaderCase{"Bpp3", with({}, &AnimParams::bpp, 3), true},
        HeaderCase{"ZeroFrames", with({}, &AnimParams::frames, 0), false},
        HeaderCase{"ZeroWidth", with({}, &AnimParams::width, 0), false},
        HeaderCase{"ZeroHeight", with({}, &AnimParams::height, 0), false},
        // 65536 x 65536 x 1 x 1 does not fit 32 bits; with the product
        // wrapped to 0 the 28-byte file would look right.
        HeaderCase{"ProductOverflow",
                   with(with(with({}, &AnimParams::width, 65536), &AnimParams::height, 65536),
                        &AnimParams::frames, 1),
                   false},
        // The frame buffer is sized from the header: at most
        // ANIM_IMAGE_MAX_FRAME_SIZE (four back displays in RGB888).
        HeaderCase{"FrameAtTheBound", frame_of(320, 160, 3, false), true},
        HeaderCase{"FrameOverTheBound", frame_of(321, 160, 3, false), false},
        // A valid file whose one frame is far more than the heap holds.
        HeaderCase{"Frame2400x2400", frame_of(2400, 2400, 1, true), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AnimImageValidateTest, OverflowIsAMismatchNotAWrap) {
    // 65536 * 65536 wraps to 0 in 32 bits: the bare header would match.
    AnimImageHeader h = {105, 0, 10, 1, 65536, 65536, 1};
    EXPECT_FALSE(anim_image_validate_header(&h, 28));
    h = {105, 0, 10, 3, 10, 2, 3};
    // The second argument is the file's size: 28 for the header and 3 frames of 10 x 2 x 3 = 60
    // bytes, 208 in all.
    EXPECT_TRUE(anim_image_validate_header(&h, 28 + 3 * 60));
}

TEST_F(AnimImageTest, MissingFileShowsPlaceholder) {
    AnimImage* a = nullptr;
    // Starts as true, so the false expected below must come from the call.
    bool ok = true;
    on_gui([&] {
        a = anim_image_alloc(root);
        ok = anim_image_set_source(a, "/ext/anim_test/none.anim");
        // Ignored while nothing is loaded.
        anim_image_set_range(a, 0, 1, true, false);
        anim_image_start(a);
    });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(placeholder(a));
    EXPECT_TRUE(lv_timer_get_paused(a->timer));
    on_gui([a] { anim_image_free(a); });
}

// Within the bound, but the heap has no room for the frame now.
TEST_F(AnimImageTest, FrameThatTheFreeHeapCannotHoldIsRefused) {
    AnimParams params = frame_of(160, 80, 3, false);
    const size_t frame = size_t(160) * 80 * 3;
    std::vector<void*> taken;
    // Goes on until no free block can hold the frame and the reserve together, since the heap may
    // have several large ones. A block taken leaves about the reserve and half a frame, 19200
    // bytes, of its space: too little for the frame, enough for small allocations. The loop's
    // condition keeps the requested size at half a frame or more, so the subtraction cannot wrap.
    while(memmgr_heap_get_max_free_block() >= LOAD_LIMIT_HEAP_RESERVE + frame) {
        taken.push_back(
            memmgr_malloc(memmgr_heap_get_max_free_block() - LOAD_LIMIT_HEAP_RESERVE - frame / 2));
    }
    bool ok = true;
    AnimImage* a = load("low_heap", params, &ok);
    // Given back before the checks, so that what follows runs with a normal heap.
    for(void* block : taken)
        memmgr_free(block);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(placeholder(a));
    // A refusal must leave no buffer behind.
    EXPECT_EQ(a->canvas_buf, nullptr);
    on_gui([a] { anim_image_free(a); });
    // With the memory back the same file loads.
    a = load("low_heap", params, &ok);
    EXPECT_TRUE(ok);
    on_gui([a] { anim_image_free(a); });
}

TEST_F(AnimImageTest, SourceLoopsAllFramesAtTheFileRate) {
    AnimParams params;
    params.fps = 20; // 50 ms
    params.frames = 4;
    AnimImage* a = load("loop", params);
    EXPECT_EQ(a->timer->period, 50u);
    EXPECT_EQ(shown(a), 0); // shown at once
    std::vector<int> seen;
    // Nine steps cross the end twice: the 4th and the 8th go from frame 3 back to 0.
    for(int i = 0; i < 9; i++) {
        advance(50);
        seen.push_back(shown(a));
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 0, 1, 2, 3, 0, 1}));
    on_gui([a] { anim_image_free(a); });
}

TEST_F(AnimImageTest, RangeIsClampedToTheFile) {
    AnimParams params;
    params.frames = 20;
    AnimImage* a = load("clamp", params);
    // The end is included and is cut from 99 to 19, the last of 20 frames. The range does not
    // wait, so frame 5 is up before the first tick.
    on_gui([a] { anim_image_set_range(a, 5, 99, false, false); });
    EXPECT_EQ(a->current_range.begin_idx, 5u);
    EXPECT_EQ(a->current_range.end_idx, 19u);
    std::vector<int> seen{shown(a)};
    // Fourteen ticks lead from 5 to 19. The timer has to pause in the tick that shows 19, as one
    // tick more would record 19 twice. The limit of 20 ends the loop if it never pauses.
    for(int i = 0; i < 20 && !lv_timer_get_paused(a->timer); i++) {
        advance(100);
        seen.push_back(shown(a));
    }
    std::vector<int> expected;
    for(int i = 5; i <= 19; i++)
        expected.push_back(i);
    EXPECT_EQ(seen, expected);
    on_gui([a] { anim_image_free(a); });
}

TEST_F(AnimImageTest, WaitingRangeFollowsWithoutAGap) {
    AnimParams params;
    params.frames = 10;
    AnimImage* a = load("waiting", params);
    on_gui([a] {
        // Both calls share one hold of the lock, so no tick falls between them. Without the second
        // range the first would loop from 2 back to 0; the waiting one takes over at that point.
        anim_image_set_range(a, 0, 2, true, false);
        anim_image_set_range(a, 6, 8, true, true);
    });
    std::vector<int> seen{shown(a)};
    for(int i = 0; i < 9; i++) {
        advance(100);
        seen.push_back(shown(a));
    }
    // One more turn of 0..2, then 6..8 looping, with no frame repeated.
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 6, 7, 8, 6, 7, 8, 6}));
    on_gui([a] { anim_image_free(a); });
}

struct Counts {
    int completed = 0;
    std::vector<uint32_t> frame_calls;
};

TEST_F(AnimImageTest, OneShotCompletesOnceAndClosesTheFile) {
    AnimParams params;
    params.frames = 6;
    AnimImage* a = load("once", params);
    Counts counts;
    on_gui([&] {
        // The image keeps a pointer to counts, which therefore has to live until the image is
        // freed.
        anim_image_set_completed_callback(
            a, [](AnimImage*, void* c) { static_cast<Counts*>(c)->completed++; }, &counts);
        // The 1 is the first frame to call back at, and the returned value is the next: 1, 3, 5.
        // The last call returns 7, outside the range, so no further call comes.
        anim_image_set_frame_callback(
            a, 1,
            [](AnimImage* img, void* c) -> uint32_t {
                static_cast<Counts*>(c)->frame_calls.push_back(img->current_idx);
                return img->current_idx + 2;
            },
            &counts);
        anim_image_set_range(a, 0, 5, false, false);
    });
    // Five ticks reach the end; the other fifteen show that completion is not reported again.
    for(int i = 0; i < 20; i++)
        advance(100);
    EXPECT_EQ(counts.completed, 1);
    EXPECT_EQ(counts.frame_calls, (std::vector<uint32_t>{1, 3, 5}));
    EXPECT_TRUE(lv_timer_get_paused(a->timer));
    EXPECT_FALSE(storage_file_is_open(a->file));
    EXPECT_EQ(shown(a), 5);
    // A start plays the range again from its first frame.
    on_gui([a] { anim_image_start(a); });
    // The start leaves the old frame up; the next tick shows frame 0.
    advance(100);
    EXPECT_EQ(shown(a), 0);
    on_gui([a] { anim_image_free(a); });
}

TEST_F(AnimImageTest, StopAndStartResumeAtTheNextFrame) {
    AnimParams params;
    params.frames = 8;
    AnimImage* a = load("resume", params);
    advance(100);
    advance(100);
    EXPECT_EQ(shown(a), 2);
    on_gui([a] { anim_image_stop(a); });
    EXPECT_FALSE(storage_file_is_open(a->file));
    // Five periods pass while stopped. They must not count: after the start the next tick shows 3,
    // not a later frame.
    advance(500);
    EXPECT_EQ(shown(a), 2);
    on_gui([a] { anim_image_start(a); });
    advance(100);
    EXPECT_EQ(shown(a), 3);
    // The rewind sets what the next tick shows, so that tick gives 0 and not 1.
    on_gui([a] { anim_image_rewind(a); });
    advance(100);
    EXPECT_EQ(shown(a), 0);
    on_gui([a] { anim_image_free(a); });
}

TEST_F(AnimImageTest, ThreeFramesAreNeededToPlayOnLoad) {
    for(uint32_t frames : {1u, 2u, 3u}) {
        AnimParams params;
        params.frames = frames;
        AnimImage* a = load("short" + std::to_string(frames), params);
        // Files of 1 and 2 frames stay paused after loading; the one with 3 plays.
        EXPECT_EQ(lv_timer_get_paused(a->timer), frames < 3) << frames;
        on_gui([a] { anim_image_free(a); });
    }
}

TEST_F(AnimImageTest, TitleCardBounceOffsets) {
    // The card's background: 36 frames, each filled with its index.
    AnimParams params;
    params.bpp = 3;
    params.width = 72;
    params.height = 16;
    params.frames = 36;
    // Written before the card is made, as the card loads its background from this fixed path.
    storage_test::write_file(ANIM_TITLE_CARD_BACKGROUND_PATH, anim_file(params));
    AnimTitleCard* card = nullptr;
    on_gui([&] { card = anim_title_card_alloc(root); });
    AnimImage* bg = card->background_anim_image;
    EXPECT_FALSE(widget_is_visible(anim_image_get_base(bg)));
    EXPECT_TRUE(lv_timer_get_paused(bg->timer));
    // The second run shows that the first leaves nothing behind that would shift the bounce.
    for(int run = 0; run < 2; run++) {
        on_gui([card] { anim_title_card_run_background_anim(card); });
        EXPECT_TRUE(widget_is_visible(anim_image_get_base(bg)));
        // The offset while each frame is shown (frame f is filled with f).
        std::vector<int32_t> offset_at(36, -1);
        // Frame 0 is up as soon as the run starts, before the loop takes its first sample, so its
        // offset is filled in here. The other entries stay at -1 if their frame is never seen,
        // which fails the comparison.
        offset_at[0] = 0;
        while(!lv_timer_get_paused(bg->timer)) {
            advance(33);
            const int32_t y =
                lv_obj_get_style_translate_y(&card->icon_anim_image->base.obj, LV_PART_MAIN);
            EXPECT_EQ(y, lv_obj_get_style_translate_y(card->title_label, LV_PART_MAIN));
            // A frame that stays up for more than one step writes its entry again, so the last
            // sample counts.
            offset_at[size_t(shown(bg))] = y;
        }
        // Down to 2 and back over frames 2 to 11, then a smaller bounce of 1 over frames 24 to 29;
        // the card rests at 0 otherwise.
        std::vector<int32_t> expected(36, 0);
        for(size_t f = 2; f < 6; f++)
            expected[f] = 1;
        expected[6] = expected[7] = 2;
        for(size_t f = 8; f < 12; f++)
            expected[f] = 1;
        for(size_t f = 24; f < 30; f++)
            expected[f] = 1;
        EXPECT_EQ(offset_at, expected) << "run " << run;
        EXPECT_FALSE(widget_is_visible(anim_image_get_base(bg)));
        // Matches the six changes of offset in the list, at frames 2, 6, 8, 12, 24 and 30. It is 6
        // after the second run too, so a run begins counting afresh.
        EXPECT_EQ(card->background_anim_frame_idx, 6u);
    }
    on_gui([card] { anim_title_card_free(card); });
}

TEST(AnimImageDeathTest, MisuseHalts) {
    // The exit code alone decides; the empty pattern accepts whatever is printed. LVGL is not
    // started in this test, so the null checks must act before any use of it.
    auto halts = ::testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE);
    EXPECT_EXIT(anim_image_set_source(nullptr, "/ext/x.anim"), halts, "");
    EXPECT_EXIT(anim_image_start(nullptr), halts, "");
    EXPECT_EXIT(anim_image_alloc(nullptr), halts, "");
    EXPECT_EXIT(anim_title_card_set_title(nullptr, "x"), halts, "");
}

TEST_F(AnimImageTest, EndBelowBeginHalts) {
    auto halts = ::testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE);
    AnimImage* a = load("halt", {});
    // Frames 2 and 1 both exist in the 3-frame file, so their order alone is wrong. The halt
    // happens in the child, so the image here is still whole and is freed as usual.
    EXPECT_EXIT(on_gui([a] { anim_image_set_range(a, 2, 1, false, false); }), halts, "");
    on_gui([a] { anim_image_free(a); });
}

} // namespace
