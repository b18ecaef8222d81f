// Loaders of small files whose refusal costs nothing but this attempt (the
// USB network's defaults for this run, an update not prepared, a check that
// finds nothing): each reads its file whole into a buffer of the file's
// size, so with the heap nearly taken a valid file is refused with a line
// instead of halting on the allocation, and with the memory back it loads.
#include "storage_test_env.h"

#include "mivo_core_test.h"
#include "update_checker/update_checker.h"
#include "update_util/update_manifest.h"
#include "usb_network_settings.h"

#include "core/memmgr.h"
#include "core/record.h"
#include "core/mivo_string.h"
#include "storage/storage.h"
#include "toolbox/load_limit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using storage_test::run_as;

namespace {

struct LoaderCase {
    const char* name;
    const char* host_file; // where the loader finds it, as the test writes it
    const char* text;      // a valid file
    const char* appid;     // the thread the loader runs as
    std::function<bool()> load;
};

bool load_usb() {
    UsbNetworkSettings settings{};
    usb_network_settings_init(&settings);
    return std::strcmp(settings.hostname, "loaded") == 0;
}

bool load_manifest() {
    Storage* storage = static_cast<Storage*>(mivo_record_open(RECORD_STORAGE));
    File* file = storage_file_alloc(storage);
    UpdateManifest* manifest = updater_manifest_alloc();
    const bool ok =
        storage_file_open(file, "/ext/update/update.json", FSAM_READ, FSOM_OPEN_EXISTING) &&
        updater_manifest_init_from_file(manifest, file) &&
        updater_manifest_get_version(manifest) == 1;
    updater_manifest_free(manifest);
    storage_file_free(file);
    mivo_record_close(RECORD_STORAGE);
    return ok;
}

bool load_directory() {
    UpdateCheckerFound found = {mivo_string_alloc(), mivo_string_alloc(), mivo_string_alloc()};
    const bool ok =
        update_checker_parse_directory("/ext/update/directory.json", "development", 7, &found) &&
        std::strcmp(mivo_string_get_cstr(found.version), "1.2.0") == 0;
    mivo_string_free(found.version);
    mivo_string_free(found.url);
    mivo_string_free(found.sha256);
    return ok;
}

const LoaderCase kCases[] = {
    {"usb", "/ext/data/settings/usb_network_settings.json",
     R"({"hostname":"loaded","ip":"10.0.4.20","netmask":"255.255.255.0"})", "usb", load_usb},
    {"update_manifest", "/ext/update/update.json",
     R"({"version":1,"target":7,"updater_stage":"stage.bin","update_name":"u"})", "updater",
     load_manifest},
    {"update_directory", "/ext/update/directory.json",
     R"({"channels":[{"id":"development","versions":[{"version":"1.2.0","files":[)"
     R"({"target":"f7","type":"update_tar","url":"https://h/a.tar","sha256":"ab"}]}]}]})",
     "update_checker", load_directory},
};

class SettingsLoaders : public testing::TestWithParam<LoaderCase> {
  protected:
    static void SetUpTestSuite() {
        storage_test::prepare_board();
        storage_test::start_service();
    }
    bool load() {
        return run_as(GetParam().appid, [] { return GetParam().load() ? 1 : 0; }) == 1;
    }
};

TEST_P(SettingsLoaders, AValidFileTheFreeHeapCannotHoldIsRefusedThenLoads) {
    const LoaderCase& c = GetParam();
    const std::string text = c.text;
    storage_test::write_file(c.host_file, text);
    // Room for less than the file, so the buffer would not fit.
    std::vector<void*> taken;
    while(memmgr_heap_get_max_free_block() >= LOAD_LIMIT_HEAP_RESERVE + text.size()) {
        taken.push_back(memmgr_malloc(memmgr_heap_get_max_free_block() - LOAD_LIMIT_HEAP_RESERVE -
                                      text.size() / 2));
    }
    mivo_test::LogCapture log;
    const bool refused_load = load();
    for(void* block : taken)
        memmgr_free(block);
    EXPECT_FALSE(refused_load);
    EXPECT_NE(log.text().find("more than free memory allows"), std::string::npos) << log.text();
    EXPECT_TRUE(load());
}

INSTANTIATE_TEST_SUITE_P(Files, SettingsLoaders, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
