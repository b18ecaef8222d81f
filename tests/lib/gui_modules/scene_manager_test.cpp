// Scene manager: stack operations, handler order, events and scene data.
#include "gui_modules/scene_manager.h"
#include "scene_manager_i.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/check.h"
#include "gui_modules_test.h"

namespace {

using gui_modules_test::kHalt;
// Scene ids are positions in the table below, 0 to 3, which makes kScenes itself the first invalid
// id. The halt tests use it as such.
constexpr uint32_t kScenes = 4;

// The application object handed to every callback.
struct App {
    // One list for all scenes and handlers, so a test can compare the order of calls across scenes
    // and not just their number.
    std::vector<std::string> log;
    // The answer each scene's event handler gives, by scene id. All start as false, meaning that
    // the event was not handled.
    bool handles[kScenes] = {};
    std::function<void(uint32_t scene)> on_enter; // may move the manager
    SceneManager* manager = nullptr;
};

// A Scene holds plain function pointers, which cannot carry an id, so each id gets its own
// instance of the template. The entry is logged before on_enter runs; if that hook moves the
// manager, the nested calls appear after it in the log.
template <uint32_t Id> void enter(void* ctx) {
    auto* app = static_cast<App*>(ctx);
    app->log.push_back("enter" + std::to_string(Id));
    if(app->on_enter)
        app->on_enter(Id);
}
template <uint32_t Id> void exit_(void* ctx) {
    static_cast<App*>(ctx)->log.push_back("exit" + std::to_string(Id));
}
// Logs the scene, the event type and the number, for example "event2:custom:77", and returns the
// answer the test has set for that scene.
template <uint32_t Id> bool event(SceneManagerEvent e, void* ctx) {
    auto* app = static_cast<App*>(ctx);
    const char* type = e.type == SceneManagerEventTypeBack     ? "back"
                       : e.type == SceneManagerEventTypeCustom ? "custom"
                                                               : "tick";
    app->log.push_back("event" + std::to_string(Id) + ":" + type + ":" + std::to_string(e.event));
    return app->handles[Id];
}

// The last field is the size in bytes of the data kept for the scene: 0 for none, 16 for scene 1
// and 4 for scene 3.
const Scene scene0 = {enter<0>, exit_<0>, event<0>, 0};
const Scene scene1 = {enter<1>, exit_<1>, event<1>, 16};
const Scene scene2 = {enter<2>, exit_<2>, event<2>, 0};
const Scene scene3 = {enter<3>, exit_<3>, event<3>, sizeof(uint32_t)};
// The template id in each scene must match its position here, or the log would name a different
// scene than the one the manager was asked for.
const Scene* const scenes[kScenes] = {&scene0, &scene1, &scene2, &scene3};

using Log = std::vector<std::string>;
using Stack = std::vector<uint32_t>;

// The manager is built over the four logging scenes and gets app as the context for every
// callback. Tests move it through its public calls, then compare app.log for the order of handlers
// and stack() for the resulting ids.
class SceneManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        app.manager = m = scene_manager_alloc(scenes, kScenes, &app);
    }
    void TearDown() override {
        // A test that frees the manager itself sets m to null, which keeps it from being freed
        // twice here.
        if(m)
            scene_manager_free(m);
    }
    // Enters the scenes one after another through the real call, so handlers run and the data
    // exists. The log is cleared afterwards and holds only what the test does next.
    void push(std::initializer_list<uint32_t> ids) {
        for(uint32_t id : ids)
            scene_manager_next_scene(m, id);
        app.log.clear();
    }
    // Reads the manager's own stack through the internal header, with the bottom scene first and
    // the current one last.
    const Stack& stack() const {
        return m->scene_id_stack;
    }

    App app;
    SceneManager* m = nullptr;
};

// On an empty stack these calls answer false or null and run no handler, so a caller may use them
// before the first scene. scene_manager_get_current_scene_id is different and halts, as
// BadArgumentsHalt shows.
TEST_F(SceneManagerTest, StartsEmptyWithNothingEntered) {
    EXPECT_TRUE(stack().empty());
    EXPECT_EQ(scene_manager_get_current_scene(m), nullptr);
    EXPECT_FALSE(scene_manager_previous_scene(m));
    EXPECT_FALSE(scene_manager_handle_custom_event(m, 5));
    EXPECT_FALSE(scene_manager_replace_current_scene(m, 1));
    EXPECT_FALSE(scene_manager_search_and_switch_to_previous_scene(m, 1));
    EXPECT_FALSE(scene_manager_has_previous_scene(m, 0));
    EXPECT_FALSE(scene_manager_handle_back_event(m));
    EXPECT_TRUE(app.log.empty());
}

// The current scene is left before the next is entered. Asking for the scene that is already
// current is no special case: it is pushed a second time and gets its exit and enter calls.
TEST_F(SceneManagerTest, NextExitsThenEnters) {
    scene_manager_next_scene(m, 0);
    scene_manager_next_scene(m, 2);
    scene_manager_next_scene(m, 2);
    EXPECT_EQ(app.log, (Log{"enter0", "exit0", "enter2", "exit2", "enter2"}));
    EXPECT_EQ(stack(), (Stack{0, 2, 2}));
    EXPECT_EQ(scene_manager_get_current_scene_id(m), 2u);
    EXPECT_EQ(scene_manager_get_current_scene(m), &scene2);
}

// The result tells whether a scene was entered. Leaving the last one still runs its exit handler,
// but returns false and leaves the stack empty.
TEST_F(SceneManagerTest, PreviousWalksBackToEmpty) {
    push({0, 1});
    EXPECT_TRUE(scene_manager_previous_scene(m));
    EXPECT_EQ(app.log, (Log{"exit1", "enter0"}));
    app.log.clear();
    EXPECT_FALSE(scene_manager_previous_scene(m));
    EXPECT_EQ(app.log, (Log{"exit0"}));
    EXPECT_TRUE(stack().empty());
    EXPECT_EQ(scene_manager_get_current_scene(m), nullptr);
}

// The depth stays the same: scene 3 takes the place of scene 1, so a later step back leads to
// scene 0.
TEST_F(SceneManagerTest, ReplaceOverwritesTheTop) {
    push({0, 1});
    EXPECT_TRUE(scene_manager_replace_current_scene(m, 3));
    EXPECT_EQ(app.log, (Log{"exit1", "enter3"}));
    EXPECT_EQ(stack(), (Stack{0, 3}));
}

// The handler's answer is passed straight back to the caller. An unhandled custom event does not
// move the manager, unlike an unhandled back event.
TEST_F(SceneManagerTest, CustomEventGoesToCurrentScene) {
    push({0, 2});
    app.handles[2] = true;
    EXPECT_TRUE(scene_manager_handle_custom_event(m, 77));
    app.handles[2] = false;
    EXPECT_FALSE(scene_manager_handle_custom_event(m, 78));
    EXPECT_EQ(app.log, (Log{"event2:custom:77", "event2:custom:78"}));
}

TEST_F(SceneManagerTest, HandledBackStays) {
    push({0, 2});
    app.handles[2] = true;
    EXPECT_TRUE(scene_manager_handle_back_event(m));
    EXPECT_EQ(app.log, (Log{"event2:back:0"}));
    EXPECT_EQ(stack(), (Stack{0, 2}));
}

// The result is true although the handler declined, because moving to the previous scene counts as
// handling the event.
TEST_F(SceneManagerTest, UnhandledBackGoesToPreviousScene) {
    push({0, 2});
    EXPECT_TRUE(scene_manager_handle_back_event(m));
    EXPECT_EQ(app.log, (Log{"event2:back:0", "exit2", "enter0"}));
    EXPECT_EQ(stack(), (Stack{0}));
}

// False means that no scene took the event and none is left, which is how a caller can tell that
// the application has nothing more to show.
TEST_F(SceneManagerTest, UnhandledBackOnLastSceneEmptiesTheStack) {
    push({1});
    EXPECT_FALSE(scene_manager_handle_back_event(m));
    EXPECT_EQ(app.log, (Log{"event1:back:0", "exit1"}));
    EXPECT_TRUE(stack().empty());
}

// The scenes are pushed in the order of before, so its last id is the current scene. After is the
// stack expected once target has been searched for.
struct SearchCase {
    const char* name;
    Stack before;
    uint32_t target;
    Stack after;
};
void PrintTo(const SearchCase& c, std::ostream* os) {
    *os << c.name;
}
class SceneManagerSearch : public SceneManagerTest,
                           public ::testing::WithParamInterface<SearchCase> {};
// The search starts below the current scene and goes down. In {1, 2, 1, 3} a search for 1 stops at
// the third entry and leaves {1, 2, 1}. In {3, 1, 3} the top 3 is passed over, the bottom one is
// found and {3} remains.
TEST_P(SceneManagerSearch, CutsBackToTopmostEarlierOccurrence) {
    const SearchCase& c = GetParam();
    for(uint32_t id : c.before)
        scene_manager_next_scene(m, id);
    app.log.clear();
    EXPECT_TRUE(scene_manager_search_and_switch_to_previous_scene(m, c.target));
    EXPECT_EQ(stack(), c.after);
    // Only the current scene gets an exit call. The scenes cut out in between had theirs when the
    // next scene was entered, so a second one would clean up twice.
    EXPECT_EQ(app.log,
              (Log{"exit" + std::to_string(c.before.back()), "enter" + std::to_string(c.target)}));
}
INSTANTIATE_TEST_SUITE_P(Cases, SceneManagerSearch,
                         ::testing::Values(SearchCase{"TopmostOfTwo", {1, 2, 1, 3}, 1, {1, 2, 1}},
                                           SearchCase{"Middle", {1, 2, 1, 3}, 2, {1, 2}},
                                           SearchCase{"Bottom", {0, 2, 3}, 0, {0}},
                                           SearchCase{"CurrentAlsoBelow", {3, 1, 3}, 3, {3}},
                                           SearchCase{"JustBelow", {0, 2, 3}, 2, {0, 2}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The current scene, 1, counts as found here although nothing below it matches. A true result
// therefore does not promise that a search for the same id succeeds, since that search skips the
// top.
TEST_F(SceneManagerTest, HasPreviousSceneSearchesWholeStack) {
    push({0, 2, 1});
    EXPECT_TRUE(scene_manager_has_previous_scene(m, 1));
    EXPECT_TRUE(scene_manager_has_previous_scene(m, 0));
    EXPECT_TRUE(scene_manager_has_previous_scene(m, 2));
    EXPECT_FALSE(scene_manager_has_previous_scene(m, 3));
}

TEST_F(SceneManagerTest, SceneDataIsZeroedAndKeptAcrossVisits) {
    push({1});
    auto* data = static_cast<uint8_t*>(scene_manager_get_scene_data(m, 1));
    ASSERT_NE(data, nullptr);
    const uint8_t zeros[16] = {};
    EXPECT_EQ(std::memcmp(data, zeros, sizeof(zeros)), 0);
    // Fills exactly the 16 bytes that scene 1 declares; the last of them is checked at the end.
    std::memset(data, 0x5A, 16);
    scene_manager_next_scene(m, 3);
    // Data can be read only for the current scene, so this has to come after scene 3 has been
    // entered.
    EXPECT_EQ(*static_cast<uint32_t*>(scene_manager_get_scene_data(m, 3)), 0u);
    scene_manager_next_scene(m, 0);
    // Scene 0 declares a size of 0 and gets null, not a pointer to an empty block.
    EXPECT_EQ(scene_manager_get_scene_data(m, 0), nullptr);
    ASSERT_TRUE(scene_manager_search_and_switch_to_previous_scene(m, 1));
    // The block stays at the same address with its contents intact while other scenes run. It is
    // not zeroed on a new visit, so a scene that needs a fresh start has to clear it itself.
    EXPECT_EQ(scene_manager_get_scene_data(m, 1), data);
    EXPECT_EQ(data[15], 0x5A);
}

// Only scene 2 is exited, since scene 0 was already left when scene 2 was entered.
TEST_F(SceneManagerTest, FreeExitsTheCurrentScene) {
    push({0, 2});
    scene_manager_free(m);
    m = nullptr;
    EXPECT_EQ(app.log, (Log{"exit2"}));
}

TEST_F(SceneManagerTest, EnterHandlerMayMoveOn) {
    // A scene that forwards at once, as a splash or a check scene does.
    app.on_enter = [this](uint32_t scene) {
        if(scene == 1)
            scene_manager_next_scene(app.manager, 2);
    };
    // The inner call runs inside the outer one: scene 1 is pushed and entered, its handler calls
    // next, scene 1 is exited and scene 2 entered. This works only if the manager has put scene 1
    // on the stack before it calls the handler.
    scene_manager_next_scene(m, 1);
    EXPECT_EQ(app.log, (Log{"enter1", "exit1", "enter2"}));
    EXPECT_EQ(stack(), (Stack{1, 2}));
}

// A missing event handler counts as not handled. The back event then removes the only scene, so
// the manager is freed with an empty stack.
TEST(SceneManagerAllocTest, ScenesWithoutHandlersAreAllowed) {
    const Scene bare = {nullptr, nullptr, nullptr, 0};
    const Scene* const table[] = {&bare};
    SceneManager* m = scene_manager_alloc(table, 1, nullptr);
    scene_manager_next_scene(m, 0);
    EXPECT_FALSE(scene_manager_handle_custom_event(m, 1));
    EXPECT_FALSE(scene_manager_handle_back_event(m));
    scene_manager_free(m);
}

using SceneManagerDeathTest = SceneManagerTest;

TEST_F(SceneManagerDeathTest, BadArgumentsHalt) {
    auto halts = ::testing::ExitedWithCode(kHalt);
    EXPECT_EXIT(scene_manager_alloc(nullptr, 1, nullptr), halts, "");
    EXPECT_EXIT(scene_manager_alloc(scenes, 0, nullptr), halts, "");
    EXPECT_EXIT(scene_manager_next_scene(nullptr, 0), halts, "");
    EXPECT_EXIT(scene_manager_previous_scene(nullptr), halts, "");
    EXPECT_EXIT(scene_manager_free(nullptr), halts, "");
    EXPECT_EXIT(scene_manager_next_scene(m, kScenes), halts, "");
    EXPECT_EXIT(scene_manager_has_previous_scene(m, kScenes), halts, "");
    EXPECT_EXIT(scene_manager_replace_current_scene(m, kScenes), halts, "");
    EXPECT_EXIT(scene_manager_search_and_switch_to_previous_scene(m, kScenes), halts, "");
    // There is no id that could stand for "no scene", so asking on an empty stack halts.
    // scene_manager_get_current_scene can return null instead.
    EXPECT_EXIT(scene_manager_get_current_scene_id(m), halts, "");
}

// Scene 1 is on the stack and has data, but scene 3 is current. Being on the stack is not enough
// to reach a scene's data.
TEST_F(SceneManagerDeathTest, DataOfSceneThatIsNotCurrentHalts) {
    push({1, 3});
    EXPECT_EXIT(scene_manager_get_scene_data(m, 1), ::testing::ExitedWithCode(kHalt), "");
}

// Scene 3 is not on the stack at all, and scene 2 is there only as the current one. Both halt,
// whereas the same call on an empty stack just returns false.
TEST_F(SceneManagerDeathTest, SearchForSceneNotBelowHalts) {
    push({0, 2});
    EXPECT_EXIT(scene_manager_search_and_switch_to_previous_scene(m, 3),
                ::testing::ExitedWithCode(kHalt), "");
    EXPECT_EXIT(scene_manager_search_and_switch_to_previous_scene(m, 2),
                ::testing::ExitedWithCode(kHalt), "");
}

} // namespace
