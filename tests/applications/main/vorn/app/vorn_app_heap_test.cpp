// Heap use of whole focus-timer sessions, with the real animated image
// and the generated assets, so that every frame buffer is counted.
#include "vorn_app_fixture.h"

#include "core/memmgr.h"

#include <filesystem>

namespace {

using namespace vorn_app_test;

// Every scene of the application once: the setup pages, then a whole
// interval sequence of two cycles, back to the start menu.
class VornAppHeapTest : public VornAppTest {
  protected:
    // With the generated assets, so that animations and images really load.
    void SetUp() override {
        VornAppTest::SetUp();
        std::filesystem::create_directories(assets_dir());
        std::filesystem::copy(ORLUME_ASSETS_DIR "/apps_assets/vorn", assets_dir(),
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing);
    }
    void TearDown() override {
        VornAppTest::TearDown();
        std::filesystem::remove_all(assets_dir());
    }
    static std::string assets_dir() {
        return storage_test::host_path("/ext/apps_assets/vorn");
    }

    void advance_until(uint32_t target) {
        for(int i = 0; i < 600 && scene() != target; i++)
            advance_ms(100);
        ASSERT_EQ(scene(), target);
    }

    void start_key() {
        key(InputKeyStart, InputTypePress);
        key(InputKeyStart, InputTypeRelease);
    }

    void session() {
        key(InputKeyUp); // SETUP
        key(InputKeyOk);
        ASSERT_EQ(scene(), VornAppSceneIdSetup);
        key(InputKeyOk);
        ASSERT_EQ(scene(), VornAppSceneIdSetupTimer);
        key(InputKeyBack); // leaving the lists saves them through storage
        advance_until(VornAppSceneIdSetup);
        key(InputKeyUp); // Theme
        key(InputKeyOk);
        ASSERT_EQ(scene(), VornAppSceneIdSetupTheme);
        key(InputKeyBack);
        key(InputKeyBack);
        ASSERT_EQ(scene(), VornAppSceneIdStart);
        key(InputKeyDown); // START
        key(InputKeyOk);
        ASSERT_EQ(scene(), VornAppSceneIdOverview);
        for(int interval = 0; interval < 3; interval++) {
            advance_until(VornAppSceneIdTimer);
            advance_until(VornAppSceneIdProgress);
            advance_until(VornAppSceneIdNext);
            start_key();
        }
        advance_until(VornAppSceneIdStart);
        advance_ms(2000); // the transition ends
    }
};

TEST_F(VornAppHeapTest, SessionsGiveBackWhatTheyTake) {
    write_settings("interval", false);
    start_app();
    advance_ms(2000);
    const long baseline = long(memmgr_get_free_heap());
    session();
    const long first = long(memmgr_get_free_heap());
    // Every session ends where the application started: nothing is kept
    // once (the transitions' masks go when they end) or per session. The
    // slack is for the few bytes the GUI and storage threads move about.
    EXPECT_NEAR(first, baseline, 128) << "the first session kept heap";
    for(int i = 0; i < 3; i++) {
        session();
        EXPECT_NEAR(long(memmgr_get_free_heap()), baseline, 128) << "session " << i + 2;
    }
}

} // namespace
