// Input delivery over the layers, their widgets and their callbacks.
#include "gui_test_env.h"
#include "wait_until.h"

#include <atomic>

#include "core/core.h"

using gui_test::deliveries;
using mivo_test::run_in_thread;

namespace {

// Sends input events through the GUI and checks who receives them, in which order, and whether the
// event counts as consumed. Each table row lists receivers; the parameterised test builds them
// under the GUI lock, dispatches one event, compares the shared deliveries() list with the
// expected names, and takes the receivers down again. Two further tests cover siblings deleted in
// the middle of a delivery, and the whole route from the input hub to a callback on the "Gui"
// thread.
enum Kind { WidgetFront, WidgetBack, WidgetInPlainObject, Callback };

// The consume flag is the answer this receiver gives to the event; name is what it records in
// deliveries().
struct Receiver {
    GuiLayerId layer;
    Kind kind;
    const char* name;
    bool consume;
};

struct DispatchCase {
    const char* name;
    std::vector<Receiver> receivers; // created / registered in this order
    // Names in order of delivery. A receiver missing from this list must not be offered the event
    // at all.
    std::vector<std::string> expected;
    bool consumed;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of raw bytes.
void PrintTo(const DispatchCase& c, std::ostream* os) {
    *os << c.name;
}

struct CallbackSlot {
    std::string name;
    bool consume;
};

// Each N yields a distinct function. A layer halts when the same function is added twice, even
// with another context, so several callbacks on one layer need different functions.
template <int N> bool test_callback(const InputEvent* event, void* context) {
    auto* slot = static_cast<CallbackSlot*>(context);
    deliveries().push_back(slot->name);
    return slot->consume;
}

// One row may register at most four callbacks on the same layer, since the index into this array
// is not checked.
constexpr GuiInputCallback callbacks[] = {test_callback<0>, test_callback<1>, test_callback<2>,
                                          test_callback<3>};

class GuiDispatchTest : public testing::TestWithParam<DispatchCase> {
  protected:
    void SetUp() override {
        gui = gui_test::start();
    }
    Gui* gui = nullptr;
};

// The expected order is System, Top, Main, Bottom. Within a layer, the front root's widgets come
// first, then the back root's, then the callbacks, newest first. A consumed event still reaches
// the rest of its group, but not the callbacks after the widgets, nor the next layer.
TEST_P(GuiDispatchTest, OffersTheEventInOrder) {
    const DispatchCase& c = GetParam();
    Gui* g = gui;
    run_in_thread([&c, g] {
        std::vector<lv_obj_t*> objects;
        std::vector<std::pair<GuiLayer*, GuiInputCallback>> registered;
        // Sized up front so that the addresses handed out as callback contexts stay valid; growing
        // the vector later could move the slots.
        std::vector<CallbackSlot> slots(c.receivers.size());
        // Counted per layer, because the same function may serve on different layers. With one
        // callback each on System and Top, both use test_callback<0>.
        size_t next_callback[GuiLayerIdMax] = {};
        gui_lock(g);
        for(size_t i = 0; i < c.receivers.size(); i++) {
            const Receiver& r = c.receivers[i];
            GuiLayer* layer = gui_get_layer(g, r.layer);
            auto root = [&](GuiDisplayId d) {
                return reinterpret_cast<lv_obj_t*>(gui_layer_get_root_widget(layer, d));
            };
            switch(r.kind) {
                case WidgetFront:
                    objects.push_back(
                        gui_test::widget_create(root(GuiDisplayIdFront), r.name, r.consume));
                    break;
                case WidgetBack:
                    objects.push_back(
                        gui_test::widget_create(root(GuiDisplayIdBack), r.name, r.consume));
                    break;
                case WidgetInPlainObject: {
                    lv_obj_t* plain = lv_obj_create(root(GuiDisplayIdFront));
                    gui_test::widget_create(plain, r.name, r.consume);
                    // Only the outer object is kept, since deleting an LVGL object deletes its
                    // children too. The widget inside is a grandchild of the root, which is why
                    // the event is expected to pass it by.
                    objects.push_back(plain);
                    break;
                }
                case Callback: {
                    slots[i] = CallbackSlot{r.name, r.consume};
                    GuiInputCallback cb = callbacks[next_callback[r.layer]++];
                    gui_layer_add_input_callback(layer, cb, &slots[i]);
                    registered.emplace_back(layer, cb);
                    break;
                }
            }
        }
        deliveries().clear();
        InputEvent event{InputKeyOk, InputTypeShort, 0, 1};
        bool consumed = gui_dispatch_input(g, &event);
        // A failed EXPECT does not leave the function, so the cleanup and the unlock below still
        // run.
        EXPECT_EQ(deliveries(), c.expected);
        EXPECT_EQ(consumed, c.consumed);
        for(lv_obj_t* obj : objects)
            lv_obj_delete(obj);
        // The layer holds pointers into slots, so the callbacks have to go before that vector is
        // destroyed.
        for(auto& [layer, cb] : registered)
            gui_layer_remove_input_callback(layer, cb);
        gui_unlock(g);
        return 0;
    });
}

// In every_sibling_front_then_back, front_a consumes, yet front_b and back_a are still offered the
// event, while main_callback is not. In callbacks_newest_first_all_called, "new" consumes and
// "old" is still called, but the Bottom layer is not reached. The last argument turns row names
// into test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, GuiDispatchTest,
    testing::Values(DispatchCase{"top_widget_hides_main",
                                 {{GuiLayerIdTop, WidgetFront, "top", true},
                                  {GuiLayerIdMain, WidgetFront, "main_widget", true},
                                  {GuiLayerIdMain, Callback, "main_callback", true}},
                                 {"top"},
                                 true},
                    DispatchCase{"every_sibling_front_then_back",
                                 {{GuiLayerIdMain, WidgetBack, "back_a", false},
                                  {GuiLayerIdMain, WidgetFront, "front_a", true},
                                  {GuiLayerIdMain, WidgetFront, "front_b", false},
                                  {GuiLayerIdMain, Callback, "main_callback", false}},
                                 {"front_a", "front_b", "back_a"},
                                 true},
                    DispatchCase{"callbacks_newest_first_all_called",
                                 {{GuiLayerIdMain, Callback, "old", true},
                                  {GuiLayerIdMain, Callback, "new", true},
                                  {GuiLayerIdBottom, Callback, "bottom", true}},
                                 {"new", "old"},
                                 true},
                    DispatchCase{"layers_in_order_until_consumed",
                                 {{GuiLayerIdBottom, WidgetFront, "bottom_widget", true},
                                  {GuiLayerIdMain, Callback, "main_callback", true},
                                  {GuiLayerIdMain, WidgetBack, "main_widget", false},
                                  {GuiLayerIdTop, Callback, "top_callback", false},
                                  {GuiLayerIdTop, WidgetFront, "top_widget", false},
                                  {GuiLayerIdSystem, Callback, "system_callback", false}},
                                 {"system_callback", "top_widget", "top_callback", "main_widget",
                                  "main_callback"},
                                 true},
                    DispatchCase{"nobody_consumes",
                                 {{GuiLayerIdSystem, WidgetBack, "system_widget", false},
                                  {GuiLayerIdBottom, Callback, "bottom_callback", false}},
                                 {"system_widget", "bottom_callback"},
                                 false},
                    DispatchCase{"plain_object_hides_its_widgets",
                                 {{GuiLayerIdMain, WidgetInPlainObject, "inner", true},
                                  {GuiLayerIdMain, Callback, "main_callback", false}},
                                 {"main_callback"},
                                 false},
                    DispatchCase{"system_callback_first",
                                 {{GuiLayerIdTop, WidgetFront, "top_widget", true},
                                  {GuiLayerIdSystem, Callback, "system_callback", true}},
                                 {"system_callback"},
                                 true},
                    DispatchCase{"nothing_registered", {}, {}, false}),
    [](const testing::TestParamInfo<DispatchCase>& info) { return std::string(info.param.name); });

// A handler that deletes later siblings while the event is being delivered
// must not make the delivery run past the end of the root's children.
TEST(GuiSiblingTest, DeletingSiblingsDuringDeliveryIsSafe) {
    Gui* gui = gui_test::start();
    run_in_thread([gui] {
        gui_lock(gui);
        lv_obj_t* root = reinterpret_cast<lv_obj_t*>(
            gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdTop), GuiDisplayIdFront));
        lv_obj_t* b = nullptr;
        lv_obj_t* c = nullptr;
        // Captures b and c by reference because they are still null here; the handler reads them
        // at delivery, after both are assigned. Widget "a" is created first so that it is served
        // before the siblings it deletes.
        gui_test::widget_create(root, "a", false, [&] {
            lv_obj_delete(b);
            lv_obj_delete(c);
        });
        b = gui_test::widget_create(root, "b", false);
        c = gui_test::widget_create(root, "c", false);
        deliveries().clear();
        InputEvent event{InputKeyOk, InputTypeShort, 0, 1};
        EXPECT_FALSE(gui_dispatch_input(gui, &event));
        EXPECT_EQ(deliveries(), std::vector<std::string>{"a"});
        // Only "a" is left, which shows that the handler really ran and deleted the other two.
        EXPECT_EQ(lv_obj_get_child_count(root), 1U);
        lv_obj_clean(root);
        gui_unlock(gui);
        return 0;
    });
}

// End to end: events published on the hub reach a Main-layer callback on the
// "Gui" thread, in order, with the GUI lock already held.
struct HubProbe {
    // Guards the vectors below, which the callback fills on one thread while the test reads them
    // on another. Index i refers to the same event in all three.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<InputEvent> events;
    std::vector<std::string> threads;
    std::vector<bool> lock_was_held;
};

bool hub_probe_callback(const InputEvent* event, void* context) {
    auto* probe = static_cast<HubProbe*>(context);
    // A zero-wait attempt that fails means the lock is already taken. If it succeeds, it must be
    // undone at once, or the probe itself would keep the lock.
    bool held = lv_lock_timeout(0) != LV_RESULT_OK;
    if(!held)
        lv_unlock();
    std::lock_guard<std::mutex> lock(probe->mutex);
    probe->events.push_back(*event);
    probe->threads.push_back(mivo_thread_get_name(mivo_thread_get_current_id()));
    probe->lock_was_held.push_back(held);
    probe->cv.notify_all();
    return true;
}

TEST(GuiHubTest, EventsFromTheHubReachCallbacksInOrderUnderTheLock) {
    Gui* gui = gui_test::start();
    // Static, so the context pointer stays valid even if a failed ASSERT ends the test before the
    // callback is removed.
    static HubProbe probe;
    GuiLayer* main = gui_get_layer(gui, GuiLayerIdMain);
    run_in_thread([gui, main] {
        gui_lock(gui);
        gui_layer_add_input_callback(main, hub_probe_callback, &probe);
        // Released before publishing: delivery needs this lock, so a publisher waiting on a full
        // queue while holding it would never be woken.
        gui_unlock(gui);
        // More than the queue holds: the publisher waits, nothing is lost.
        for(uint32_t i = 0; i < 40; i++) {
            // The sequence number is unique and the key repeats every 12 events, so event 39
            // carries key 3. Lost, swapped or altered events show up in the comparison.
            InputEvent e{static_cast<InputKey>(i % 12), InputTypePress, 0, i};
            mivo_pubsub_publish(gui_test::input_hub(), &e);
        }
        return 0;
    });
    {
        std::unique_lock<std::mutex> lock(probe.mutex);
        // The predicate is tested before waiting, so events that arrived earlier are not missed,
        // and a stalled delivery ends at the time limit.
        EXPECT_TRUE(probe.cv.wait_for(lock, mivo_test::case_limit,
                                      [] { return probe.events.size() >= 40; }));
        // Stops here on a wrong count, as the loop indexes 40 entries; more than 40 would mean
        // duplicates.
        ASSERT_EQ(probe.events.size(), 40U);
        for(uint32_t i = 0; i < 40; i++) {
            EXPECT_EQ(probe.events[i].sequence_number, i);
            EXPECT_EQ(probe.events[i].key, static_cast<InputKey>(i % 12));
            EXPECT_EQ(probe.threads[i], "Gui");
            EXPECT_TRUE(probe.lock_was_held[i]);
        }
    }
    // Runs after the probe's mutex is released. The callback takes that mutex with the GUI lock
    // held, so taking the two in the opposite order here could deadlock.
    run_in_thread([gui, main] {
        gui_lock(gui);
        gui_layer_remove_input_callback(main, hub_probe_callback);
        gui_unlock(gui);
        return 0;
    });
}

} // namespace
