// The firmware update screen's model, fed with check results and updater
// states as the checker's and the updater's threads would deliver them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>

#include "core/core.h"
#include "wait_until.h"
#include "fw_update/fw_update_model.h"
#include "mivo_core_test.h"

namespace {

// Feeds the update model check results and updater states by direct calls, then reads back what a
// screen would show: a text, a percentage and whether an offer stands. The download request
// divides the cases: before it, check results replace text and offer, and a finished download
// counts for nothing; after it, check results are refused and the updater's states drive the text.
// The event each call returns is checked beside the stored state, as the two must agree. The last
// case repeats this with two writing threads and one reader.
constexpr const char* kUrl = "https://127.0.0.1:8443/bundle.tar";
constexpr const char* kSha = "5f1d7e0b";

class FwUpdateModelTest : public mivo_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        model_ = fw_update_model_alloc();
    }
    void TearDown() override {
        fw_update_model_free(model_);
    }

    // The snapshot fills a string the caller owns and returns the percentage, so one call gives
    // both values.
    std::string status(uint8_t* progress = nullptr) {
        MivoString* text = mivo_string_alloc();
        const uint8_t value = fw_update_model_snapshot(model_, text);
        // Copied before the free below, which ends the life of the characters the pointer refers
        // to.
        std::string copy = mivo_string_get_cstr(text);
        mivo_string_free(text);
        if(progress != nullptr)
            *progress = value;
        return copy;
    }

    // The URL is handed back whether or not an offer stands, so it means something only when the
    // result is true. The third argument is null: no case here looks at it.
    bool offered(std::string* url = nullptr) {
        MivoString* text = mivo_string_alloc();
        const bool offer = fw_update_model_offer(model_, text, nullptr);
        if(url != nullptr)
            *url = mivo_string_get_cstr(text);
        mivo_string_free(text);
        return offer;
    }

    FwUpdateEvent offer_new_version() {
        return fw_update_model_check_result(model_, UpdateCheckerEventNewVersion, "9.9.9", kUrl,
                                            kSha);
    }

    // Zeroing first leaves every field not named here empty, the detail pointer included. The
    // status alone then decides between success and failure.
    static UpdaterUpdateState download_done(UpdaterStatus status) {
        UpdaterUpdateState state = {};
        state.event = UpdaterUpdateEventActionDone;
        state.action = UpdaterUpdateActionDownload;
        state.status = status;
        return state;
    }

    FwUpdateModel* model_ = nullptr;
};

TEST_F(FwUpdateModelTest, EachCheckResultReplacesTheStatusAndTheOfferBeforeADownload) {
    EXPECT_EQ(status(), "Checking for update...");
    struct Case {
        UpdateCheckerEventType type;
        const char* text;
        bool offer;
    };
    // Order matters: the new version comes twice, so the offer is seen to go with "No new
    // version", come back, and go again without Wi-Fi. All rows pass the same version, URL and
    // sum, so only the type can explain a missing offer.
    for(const Case& c :
        {Case{UpdateCheckerEventNewVersion, "New version, press OK to update", true},
         Case{UpdateCheckerEventNoNewVersion, "No new version", false},
         Case{UpdateCheckerEventNewVersion, "New version, press OK to update", true},
         Case{UpdateCheckerEventNoWifiConnection, "No WiFi connection", false},
         Case{UpdateCheckerEventError, "Error checking update", false}}) {
        EXPECT_EQ(fw_update_model_check_result(model_, c.type, "9.9.9", kUrl, kSha),
                  FwUpdateEventUpdateStatus);
        EXPECT_EQ(status(), c.text);
        EXPECT_EQ(offered(), c.offer) << c.text;
    }
    EXPECT_EQ(fw_update_model_check_result(model_, UpdateCheckerEventNewVersion, "9.9.9", "", kSha),
              FwUpdateEventUpdateStatus);
    EXPECT_FALSE(offered()) << "an offer without a URL";
}

TEST_F(FwUpdateModelTest, CheckResultsDuringADownloadOfThisVisitAreIgnored) {
    offer_new_version();
    // From this call on, the offer is what is being installed. The text does not change with it,
    // so the loop below still expects the prompt.
    fw_update_model_set_download_requested(model_);
    for(UpdateCheckerEventType type : {UpdateCheckerEventNoNewVersion, UpdateCheckerEventError,
                                       UpdateCheckerEventNoWifiConnection}) {
        EXPECT_EQ(fw_update_model_check_result(model_, type, "", "", ""), FwUpdateEventNone);
        std::string url;
        EXPECT_TRUE(offered(&url)) << "the offer being installed was replaced";
        EXPECT_EQ(url, kUrl);
        EXPECT_EQ(status(), "New version, press OK to update");
    }
    // A second new version is the hard case: the flag would stay true even if the offer were
    // swapped, so the URL is compared as well. "other" here would mean installing something the
    // user did not confirm.
    EXPECT_EQ(
        fw_update_model_check_result(model_, UpdateCheckerEventNewVersion, "1.0", "other", "00"),
        FwUpdateEventNone);
    std::string url;
    EXPECT_TRUE(offered(&url));
    EXPECT_EQ(url, kUrl);
}

// The updater's last state comes at subscription: a download finished in an
// earlier visit must not lead to a check, let alone an installation.
TEST_F(FwUpdateModelTest, AStaleDownloadDoneBeforeOkAsksForNothing) {
    // One unchanged state is delivered three times, so the different answers can come only from
    // what the model remembers.
    const UpdaterUpdateState done = download_done(UpdaterStatusOk);
    EXPECT_EQ(fw_update_model_updater_state(model_, &done), FwUpdateEventNone);
    EXPECT_EQ(status(), "Checking for update...");
    offer_new_version();
    EXPECT_EQ(fw_update_model_updater_state(model_, &done), FwUpdateEventNone)
        << "an offer alone is no OK";
    EXPECT_EQ(status(), "New version, press OK to update");
    fw_update_model_set_download_requested(model_);
    // With the request set, the same state now counts: the event tells the caller to go on, and
    // the text moves to the sum check.
    EXPECT_EQ(fw_update_model_updater_state(model_, &done), FwUpdateEventDownloadDone);
    EXPECT_EQ(status(), "Checking sha256...");
}

TEST_F(FwUpdateModelTest, TheDownloadsStatesShowAsProgressDetailAndFailure) {
    offer_new_version();
    fw_update_model_set_download_requested(model_);
    UpdaterUpdateState progress = {};
    progress.event = UpdaterUpdateEventActionProgress;
    progress.action = UpdaterUpdateActionDownload;
    // Total, received and speed, in that order: 1024 of 4096 is 25 percent, 2048 bytes a second is
    // 2.00 kB/s, and the sizes show as 1kB and 4kB.
    progress.as_download = {4096, 1024, 2048};
    EXPECT_EQ(fw_update_model_updater_state(model_, &progress), FwUpdateEventUpdateStatus);
    uint8_t percent = 0;
    EXPECT_EQ(status(&percent), "    2.00 kB/s, 1kB/4kB");
    EXPECT_EQ(percent, 25);
    // The same numbers under another action must be ignored, or unpacking would be drawn as
    // download progress.
    progress.action = UpdaterUpdateActionUnpack;
    EXPECT_EQ(fw_update_model_updater_state(model_, &progress), FwUpdateEventNone);
    MivoString* detail = mivo_string_alloc_set_str("Connecting");
    UpdaterUpdateState change = {};
    change.event = UpdaterUpdateEventDetailChange;
    change.detail = detail;
    EXPECT_EQ(fw_update_model_updater_state(model_, &change), FwUpdateEventUpdateStatus);
    EXPECT_EQ(status(), "Connecting");
    // Freed before the next snapshot, which still expects this text: the model has to keep its own
    // copy, not the pointer.
    mivo_string_free(detail);
    // Pressing OK here leaves the text alone. The local percentage still holds 25, so the 0 read
    // next must come from the model.
    fw_update_model_ok_pressed(model_);
    EXPECT_EQ(status(&percent), "Connecting");
    EXPECT_EQ(percent, 0);
    // A failed download gives a different event from a finished one, and its text ends with the
    // updater's own name for the status.
    const UpdaterUpdateState failed = download_done(UpdaterStatusBatteryLow);
    EXPECT_EQ(fw_update_model_updater_state(model_, &failed), FwUpdateEventErrorOccurred);
    EXPECT_EQ(status(), std::string("Download failed: ") +
                            updater_get_status_string(UpdaterStatusBatteryLow));
}

// Run under ThreadSanitizer too: the texts written by the checker's and the
// updater's threads are read whole by the drawing thread.
TEST_F(FwUpdateModelTest, TheTextsAreReadWholeWhileBothThreadsWrite) {
    std::atomic<bool> stop{false};
    // Handed to the threads by address, so both instances must outlive them; the joins at the end
    // of the case see to that.
    struct Writer {
        FwUpdateModel* model;
        std::atomic<bool>* stop;
        bool checker;
    };
    // Captures nothing, as the thread takes a plain function pointer; all it needs comes through
    // the context.
    auto body = [](void* context) -> int32_t {
        auto* w = static_cast<Writer*>(context);
        UpdaterUpdateState progress = {};
        progress.event = UpdaterUpdateEventActionProgress;
        progress.action = UpdaterUpdateActionDownload;
        for(uint64_t i = 1; !w->stop->load(); i++) {
            if(w->checker) {
                fw_update_model_check_result(w->model, UpdateCheckerEventNoNewVersion, "", "", "");
            } else {
                // The remainder keeps received below the total: 4095 stays, 4096 becomes 0. The
                // text therefore keeps changing while it is read.
                progress.as_download = {4096, i % 4096, 1024};
                fw_update_model_updater_state(w->model, &progress);
            }
        }
        return 0;
    };
    // The checker writes until the download is asked for; then the updater.
    Writer checker{model_, &stop, true};
    Writer updater{model_, &stop, false};
    MivoThread* threads[] = {mivo_thread_alloc_ex("Checker", 4096, body, &checker),
                             mivo_thread_alloc_ex("Updater", 4096, body, &updater)};
    for(MivoThread* thread : threads)
        mivo_thread_start(thread);
    std::set<std::string> seen;
    // Four spaces and "1.00" fill positions 0 to 7, so " kB/s, " starts at 8 in a whole progress
    // line. A text mixed from two writes would match none of the three forms.
    auto read = [&] {
        const std::string text = status();
        EXPECT_TRUE(text == "Checking for update..." || text == "No new version" ||
                    text.find(" kB/s, ") == 8)
            << text;
        // Progress lines differ in their numbers, so they are stored under one key that the wait
        // below can look for.
        seen.insert(text.find(" kB/s, ") == 8 ? "progress" : text);
    };
    for(int i = 0; i < 1000; i++)
        read();
    // Set while both threads are writing, so the change of writer is itself part of what is
    // tested.
    fw_update_model_set_download_requested(model_);
    // Generous: only a broken build waits this long for the updater's text.
    const auto limit = std::chrono::steady_clock::now() + mivo_test::case_limit;
    while(!seen.count("progress") && std::chrono::steady_clock::now() < limit)
        read();
    for(int i = 0; i < 1000; i++)
        read();
    // Must come before the joins, since each writer loops until it sees the flag. The model is
    // freed later, in TearDown, when no thread uses it.
    stop = true;
    for(MivoThread* thread : threads) {
        mivo_test::join(thread);
        mivo_thread_free(thread);
    }
    // Without this the case would pass on the checker's texts alone.
    EXPECT_TRUE(seen.count("progress")) << "the updater's writes were never seen";
}

} // namespace
