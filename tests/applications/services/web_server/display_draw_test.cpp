// The draw route's way to the canvas application, on the controllable
// clock, over stand-ins of the loader, the desktop and the canvas: which
// replies come when the canvas runs, starts, is refused or never comes up.
#include "canvas/http_api_display.h"

#include "canvas/canvas.h"
#include "back_display/back_display.h"
#include "desktop/desktop.h"
#include "front_display/front_display.h"
#include "loader/loader.h"

#include "core/record.h"
#include "core/thread.h"
#include "host_kernel.h"
#include "mivo_core_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What the stand-ins answer and what they were asked.
struct Peers {
    std::string running_app;
    bool desktop_accepts = true;
    bool canvas_accepts = true;
    std::vector<std::string> desktop_asked;
    std::vector<size_t> shown;
    // The canvas first met is ending: it refuses every request, and the
    // loader reports it running until the test lets it go.
    bool first_canvas_ends = false;
    // The desktop's start brings a new canvas up at once.
    bool desktop_starts_canvas = false;
    int canvases_started = 0;
};
Peers peers;
std::atomic<bool> first_canvas_gone{false};

int loader_object;
int desktop_object;
int canvas_object;

} // namespace

struct CanvasElementsArray {
    std::vector<std::string> ids;
};

namespace {
// The numbers of the last element pushed.
int16_t pushed_x;
int16_t pushed_y;
uint32_t pushed_timeout;
} // namespace

extern "C" {

bool loader_get_application_name(Loader* loader, MivoString* name) {
    EXPECT_EQ(static_cast<void*>(loader), &loader_object);
    if(peers.first_canvas_ends && !first_canvas_gone.load()) {
        mivo_string_set_str(name, "Canvas");
        return true;
    }
    if(peers.running_app.empty())
        return false;
    mivo_string_set_str(name, peers.running_app.c_str());
    return true;
}

bool desktop_replace_current_app(Desktop* desktop, const char* name, const char* args) {
    EXPECT_EQ(static_cast<void*>(desktop), &desktop_object);
    peers.desktop_asked.push_back(std::string(name) + "|" + args);
    if(peers.desktop_accepts && peers.desktop_starts_canvas) {
        ++peers.canvases_started;
        mivo_record_create(RECORD_CANVAS, &canvas_object);
    }
    return peers.desktop_accepts;
}

void canvas_element_clear(CanvasElement* element) {
    std::free(element->id);
    element->id = nullptr;
    if(element->type == CanvasElementTypeImage)
        mivo_string_free(element->image.file_path);
    else if(element->type == CanvasElementTypeText)
        std::free(element->text.text_str);
}

CanvasElementsArray* canvas_elements_array_alloc(void) {
    return new CanvasElementsArray{};
}
void canvas_elements_array_free(CanvasElementsArray* array) {
    delete array;
}
void canvas_elements_array_push_back(CanvasElementsArray* array, const CanvasElement* element) {
    array->ids.push_back(element->id);
    pushed_x = element->x;
    pushed_y = element->y;
    pushed_timeout = element->timeout;
}
size_t canvas_elements_array_size(const CanvasElementsArray* array) {
    return array->ids.size();
}

bool canvas_show_elements(CanvasApp* canvas, const char* app_id,
                          const CanvasElementsArray* elements) {
    EXPECT_EQ(static_cast<void*>(canvas), &canvas_object);
    EXPECT_STREQ(app_id, "demo");
    peers.shown.push_back(elements->ids.size());
    return !canvas_is_ending(canvas) && peers.canvas_accepts;
}
bool canvas_is_ending(CanvasApp* canvas) {
    EXPECT_EQ(static_cast<void*>(canvas), &canvas_object);
    return peers.first_canvas_ends && peers.canvases_started == 0;
}
bool canvas_delete_elements(CanvasApp*, const char*) {
    return true;
}

// Brightness is not drawn here.
void front_display_set_brightness(FrontDisplaySrv*, uint8_t) {}
uint8_t front_display_get_brightness_setting(FrontDisplaySrv*) {
    return 0;
}
void back_display_set_brightness(BackDisplaySrv*, uint8_t) {}
uint8_t back_display_get_brightness(BackDisplaySrv*) {
    return 0;
}
}

namespace {

constexpr uint32_t kCanvasLimit = 10000;

enum class Canvas {
    Running,      // its record exists before the request
    ComesUp,      // created while the route waits, 3 s after the request
    NeverComesUp, // the desktop took the start, nothing follows
};

struct DrawCase {
    const char* name;
    const char* running_app;
    Canvas canvas;
    bool desktop_accepts;
    bool canvas_accepts;
    uint32_t answered_after; // ticks the route waited
    const char* reply;       // status line and body
    bool desktop_asked;
    bool shown;
};

void PrintTo(const DrawCase& c, std::ostream* os) {
    *os << c.name;
}

const char kBody[] = "{\"app_id\":\"demo\",\"elements\":[{\"id\":\"t\",\"type\":\"text\","
                     "\"text\":\"Hi\",\"font\":\"small\"}]}";

class DrawRoute : public mivo_test::CoreClockTest {
  protected:
    void SetUp() override {
        CoreClockTest::SetUp();
        peers = Peers{};
        first_canvas_gone = false;
        mivo_record_create(RECORD_LOADER, &loader_object);
        mivo_record_create(RECORD_DESKTOP, &desktop_object);
        set_body(kBody);
        context_ = http_api_display_alloc();
    }
    void set_body(const std::string& body) {
        request_ = std::string("POST /api/display/draw HTTP/1.1\r\nContent-Length: ") +
                   std::to_string(body.size()) + "\r\n\r\n" + body;
        hm_ = {};
        ASSERT_GT(mg_http_parse(request_.data(), request_.size(), &hm_), 0);
        ASSERT_EQ(std::string(hm_.body.buf, hm_.body.len), body);
    }
    void TearDown() override {
        http_api_display_free(context_);
        mg_iobuf_free(&conn_.send);
        if(mivo_record_exists(RECORD_CANVAS)) {
            EXPECT_TRUE(mivo_record_destroy(RECORD_CANVAS));
        }
        EXPECT_TRUE(mivo_record_destroy(RECORD_DESKTOP));
        EXPECT_TRUE(mivo_record_destroy(RECORD_LOADER));
        CoreClockTest::TearDown();
    }

    // The route on a thread of its own, as the server thread would run it.
    MivoThread* start_route() {
        MivoThread* thread = mivo_thread_alloc_ex(
            "WebSrv", 8192,
            [](void* arg) -> int32_t {
                auto* self = static_cast<DrawRoute*>(arg);
                return http_api_display_callback(mg_str("draw"), &self->conn_, &self->hm_,
                                                 self->context_)
                           ? 1
                           : 0;
            },
            this);
        mivo_thread_start(thread);
        return thread;
    }

    std::string reply() const {
        const std::string all(reinterpret_cast<const char*>(conn_.send.buf), conn_.send.len);
        const size_t head_end = all.find("\r\n\r\n");
        return head_end == std::string::npos
                   ? all
                   : all.substr(0, all.find("\r\n")) + " " + all.substr(head_end + 4);
    }

    std::string request_;
    struct mg_http_message hm_ {};
    struct mg_connection conn_ {};
    void* context_ = nullptr;
};

class DisplayDraw : public DrawRoute, public testing::WithParamInterface<DrawCase> {};

TEST_P(DisplayDraw, AnswersAsTheCanvasAllows) {
    const DrawCase& c = GetParam();
    peers.running_app = c.running_app;
    peers.desktop_accepts = c.desktop_accepts;
    peers.canvas_accepts = c.canvas_accepts;
    if(c.canvas == Canvas::Running)
        mivo_record_create(RECORD_CANVAS, &canvas_object);
    MivoThread* route = start_route();
    if(c.answered_after > 0) {
        // One tick short of the answer the route still waits, with nothing sent.
        host_kernel_clock_advance(c.answered_after - 1);
        EXPECT_NE(mivo_thread_get_state(route), MivoThreadStateStopped);
        EXPECT_EQ(conn_.send.len, 0U);
        if(c.canvas == Canvas::ComesUp)
            mivo_record_create(RECORD_CANVAS, &canvas_object);
        else
            host_kernel_clock_advance(1);
    }
    mivo_test::join(route);
    EXPECT_EQ(mivo_thread_get_return_code(route), 1);
    mivo_thread_free(route);
    EXPECT_EQ(reply(), c.reply);
    EXPECT_EQ(peers.desktop_asked,
              c.desktop_asked ? std::vector<std::string>{"canvas|"} : std::vector<std::string>{});
    EXPECT_EQ(peers.shown, c.shown ? std::vector<size_t>{1} : std::vector<size_t>{});
}

const char kOk[] = "HTTP/1.1 200 OK {\"result\":\"OK\"}\n";
const char kBusy[] = "HTTP/1.1 423 Locked {\"error\":\"Loader is busy with another app\"}\n";
const char kFailed[] = "HTTP/1.1 503 Service Unavailable {\"error\":\"Failed to load app\"}\n";

INSTANTIATE_TEST_SUITE_P(
    Canvas, DisplayDraw,
    testing::Values(DrawCase{"running", "Canvas", Canvas::Running, true, true, 0, kOk, false, true},
                    DrawCase{"refuses_the_elements", "Canvas", Canvas::Running, true, false, 0,
                             "HTTP/1.1 400 Bad Request {\"error\":\"Bad Request\"}\n", false, true},
                    DrawCase{"started_in_place_of_the_clock", "Clock", Canvas::ComesUp, true, true,
                             3000, kOk, true, true},
                    DrawCase{"the_desktop_cannot_queue_the_start", "Clock", Canvas::NeverComesUp,
                             false, true, 0, kFailed, true, false},
                    DrawCase{"never_comes_up", "Clock", Canvas::NeverComesUp, true, true,
                             kCanvasLimit, kFailed, true, false},
                    DrawCase{"nothing_runs_and_it_never_comes_up", "", Canvas::NeverComesUp, true,
                             true, kCanvasLimit, kFailed, true, false},
                    DrawCase{"the_focus_timer_runs", "Vorn", Canvas::NeverComesUp, true, true, 0,
                             kBusy, false, false},
                    DrawCase{"the_power_on_flow_runs", "Power On", Canvas::NeverComesUp, true, true,
                             0, kBusy, false, false}),
    testing::PrintToStringParamName());

// A draw that meets a canvas on its way out (right after a DELETE) waits
// until it has gone, has the desktop start a new one and shows the
// elements there; a canvas that never goes is answered as one that never
// comes up.
struct EndingCase {
    const char* name;
    bool ends;      // the ending canvas goes, after the wait below
    uint32_t waits; // ticks the route waits for it
    const char* reply;
};

void PrintTo(const EndingCase& c, std::ostream* os) {
    *os << c.name;
}

class DisplayDrawAfterDelete : public DrawRoute, public testing::WithParamInterface<EndingCase> {};

TEST_P(DisplayDrawAfterDelete, WaitsForTheEndingCanvasAndStartsANewOne) {
    const EndingCase& c = GetParam();
    peers.first_canvas_ends = true;
    peers.desktop_starts_canvas = true;
    mivo_record_create(RECORD_CANVAS, &canvas_object);
    MivoThread* route = start_route();
    // One tick short of the end of the wait nothing is sent, and no new
    // canvas is asked for while the old one is still there.
    host_kernel_clock_advance(c.waits - 1);
    EXPECT_NE(mivo_thread_get_state(route), MivoThreadStateStopped);
    EXPECT_EQ(conn_.send.len, 0U);
    EXPECT_TRUE(peers.desktop_asked.empty());
    EXPECT_EQ(peers.shown, std::vector<size_t>{1});
    if(c.ends) {
        // The route let go of the ending canvas's record, which now goes.
        EXPECT_TRUE(mivo_record_destroy(RECORD_CANVAS));
        first_canvas_gone = true;
    }
    host_kernel_clock_advance(1);
    mivo_test::join(route);
    EXPECT_EQ(mivo_thread_get_return_code(route), 1);
    mivo_thread_free(route);
    EXPECT_EQ(reply(), c.reply);
    EXPECT_EQ(peers.desktop_asked,
              c.ends ? std::vector<std::string>{"canvas|"} : std::vector<std::string>{});
    const std::vector<size_t> shown = c.ends ? std::vector<size_t>{1, 1} : std::vector<size_t>{1};
    EXPECT_EQ(peers.shown, shown);
}

INSTANTIATE_TEST_SUITE_P(Ending, DisplayDrawAfterDelete,
                         testing::Values(EndingCase{"goes_after_half_a_second", true, 500, kOk},
                                         EndingCase{"never_goes", false, kCanvasLimit, kFailed}),
                         testing::PrintToStringParamName());

// Numbers of an element: read as doubles and checked before any conversion
// to an integer (one beyond the type is undefined); out of range is a bad
// request, in range they are kept as the element's fields.
struct NumberCase {
    const char* name;
    const char* members; // added to the text element
    bool accepted;
    int16_t x;
    int16_t y;
    uint32_t timeout;
};

void PrintTo(const NumberCase& c, std::ostream* os) {
    *os << c.name;
}

class DisplayDrawNumbers : public DrawRoute, public testing::WithParamInterface<NumberCase> {};

TEST_P(DisplayDrawNumbers, OutOfRangeIsABadRequest) {
    const NumberCase& c = GetParam();
    peers.running_app = "Canvas";
    mivo_record_create(RECORD_CANVAS, &canvas_object);
    set_body(std::string("{\"app_id\":\"demo\",\"elements\":[{\"id\":\"t\",\"type\":\"text\","
                         "\"text\":\"Hi\",\"font\":\"small\",") +
             c.members + "}]}");
    pushed_x = pushed_y = -7;
    pushed_timeout = 7;
    MivoThread* route = start_route();
    mivo_test::join(route);
    EXPECT_EQ(mivo_thread_get_return_code(route), 1);
    mivo_thread_free(route);
    if(!c.accepted) {
        EXPECT_EQ(reply(), "HTTP/1.1 400 Bad Request {\"error\":\"Bad Request\"}\n");
        EXPECT_TRUE(peers.shown.empty());
        return;
    }
    EXPECT_EQ(reply(), kOk);
    EXPECT_EQ(pushed_x, c.x);
    EXPECT_EQ(pushed_y, c.y);
    EXPECT_EQ(pushed_timeout, c.timeout);
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, DisplayDrawNumbers,
    testing::Values(
        NumberCase{"x_beyond_any_integer", "\"x\":1e40", false, 0, 0, 0},
        NumberCase{"y_below_any_integer", "\"y\":-1e40", false, 0, 0, 0},
        NumberCase{"x_past_32_bits", "\"x\":2147483648", false, 0, 0, 0},
        NumberCase{"x_at_32_bits", "\"x\":2147483647,\"y\":-2147483648", true, -1, 0, 0},
        NumberCase{"x_keeps_its_low_16_bits", "\"x\":70000,\"y\":-3", true, 4464, -3, 0},
        NumberCase{"timeout_past_32_bits", "\"timeout\":4294967296", false, 0, 0, 0},
        NumberCase{"timeout_beyond_any_integer", "\"timeout\":1e40", false, 0, 0, 0},
        NumberCase{"timeout_at_32_bits", "\"timeout\":4294967295", true, 0, 0, 4294967295U},
        NumberCase{"timeout_far_below_zero", "\"timeout\":-1e40", true, 0, 0, 0}),
    testing::PrintToStringParamName());

} // namespace
