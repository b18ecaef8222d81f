/*
 * Tests manifest parsing from memory, validation of a bundle on disk, and the pointer file that
 * names a manifest. parse() copies what the getters return into a plain struct. load() writes a
 * staging folder through the host's file system, lets update_config_load read it by its /ext path,
 * and returns the verdict. The fixture starts the storage service these calls rely on, and the
 * load() calls share one folder, so each one rebuilds it.
 */
#include "update_util/update_config.h"
#include "update_util/update_manifest.h"
#include "storage_test_env.h"

#include "core/log.h"
#include "mivo_core_test.h"
#include "mivo_hal_version.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using storage_test::run_as;

namespace {

// Holds copies, paths included, so the results can be checked after parse() has freed the
// manifest.
struct Parsed {
    bool ok;
    uint32_t version;
    uint8_t target;
    uint32_t crc;
    std::string stage;
    std::string dfu;
};

Parsed parse(const std::string& json) {
    Parsed p{};
    run_as("test", [&] {
        UpdateManifest* m = updater_manifest_alloc();
        p.ok = updater_manifest_init_from_memory(m, reinterpret_cast<const uint8_t*>(json.data()),
                                                 json.size());
        // Runs even after a failed parse, so the prefixing and the getters below must also cope
        // with a manifest that was never filled.
        updater_manifest_prefix_paths(m, "/ext/update/staging");
        p.version = updater_manifest_get_version(m);
        p.target = updater_manifest_get_target(m);
        p.crc = updater_manifest_get_updater_stage_crc32(m);
        p.stage = mivo_string_get_cstr(updater_manifest_get_path(m, UpdateManifestPathStage));
        p.dfu = mivo_string_get_cstr(updater_manifest_get_path(m, UpdateManifestPathDfu));
        EXPECT_EQ(updater_manifest_get_path(m, static_cast<UpdateManifestPath>(5)), nullptr);
        updater_manifest_free(m);
        return 0;
    });
    return p;
}

class UpdateManifestTest : public testing::Test {
  protected:
    // Runs once, before the suite's first case, and the service then serves all of them; that is
    // why the pointer is static. The board is prepared before the service starts.
    static void SetUpTestSuite() {
        storage_test::prepare_board();
        storage = storage_test::start_service();
    }
    static Storage* storage;
};

Storage* UpdateManifestTest::storage = nullptr;

TEST_F(UpdateManifestTest, FieldsFromJson) {
    // 263 is 0x107, whose low byte is 7, and the CRC is the largest 32-bit value. The empty dfu
    // name must stay empty instead of turning into the bare staging folder.
    Parsed p = parse(R"({"version":1,"target":263,"updater_stage_crc32":4294967295,)"
                     R"("updater_stage":"stage.bin","updater_dfu":"","update_name":"n"})");
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.version, 1u);
    EXPECT_EQ(p.target, 7u); // the low 8 bits
    EXPECT_EQ(p.crc, 0xFFFFFFFFu);
    EXPECT_EQ(p.stage, "/ext/update/staging/stage.bin");
    EXPECT_EQ(p.dfu, "");

    // A member of the wrong type does not fail the parse; it reads as zero or empty. The negative
    // target gives 0, not the 253 that keeping its low byte would give.
    Parsed typed = parse(R"({"version":"1","target":-3,"updater_stage":5})");
    EXPECT_TRUE(typed.ok);
    EXPECT_EQ(typed.version, 0u); // a string is not a number
    EXPECT_EQ(typed.target, 0u);
    EXPECT_EQ(typed.stage, "");
    EXPECT_FALSE(parse("not json").ok);
    // Absent fields are no parse error either; it is update_config_load that rejects a bundle for
    // them.
    EXPECT_TRUE(parse("{}").ok);
}

// Writes a bundle: manifest (with overrides) and a stage file.
struct Bundle {
    std::string stage = std::string(1000, 's');
    int version = 1;
    int target = -1; // the device's
    long crc = -1;   // the stage's
    std::string stage_name = "stage.bin";
    // When not empty, this replaces the whole manifest text, and version, target, crc, stage_name
    // and members have no effect.
    std::string manifest_override;
    std::string members;             // more members of the manifest, each after a comma
    std::vector<std::string> images; // files beside the stage (relative to the folder)
};

// Writes the bundle, loads its manifest and returns the verdict; log, if given, receives what was
// logged during the load.
UpdateConfigValidation load(const Bundle& b, std::string* log = nullptr) {
    std::string folder = storage_test::host_path("/ext/update/staging");
    // Images left by an earlier bundle would otherwise satisfy a case that expects them to be
    // missing.
    fs::remove_all(folder);
    fs::create_directories(folder);
    // The file keeps this name whatever stage_name says, so a bundle naming nope.bin points at
    // nothing.
    std::ofstream(folder + "/stage.bin", std::ios::binary) << b.stage;
    for(const std::string& image : b.images) {
        // An image such as fw/app.rps needs its subfolder first, as opening a stream does not
        // create folders.
        fs::create_directories(fs::path(folder + "/" + image).parent_path());
        std::ofstream(folder + "/" + image, std::ios::binary) << "image";
    }
    // Computed over the bytes just written, so a bundle matches its manifest unless it sets crc
    // itself.
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(b.stage.data()),
                      static_cast<uInt>(b.stage.size()));
    int target = b.target >= 0 ? b.target : mivo_hal_version_get_hw_target();
    std::string manifest =
        b.manifest_override.empty()
            ? "{\"version\":" + std::to_string(b.version) +
                  ",\"target\":" + std::to_string(target) + ",\"updater_stage_crc32\":" +
                  std::to_string(b.crc >= 0 ? static_cast<unsigned long>(b.crc) : crc) +
                  ",\"updater_stage\":\"" + b.stage_name + "\"" + b.members + "}"
            : b.manifest_override;
    std::ofstream(folder + "/update.json", std::ios::binary) << manifest;
    mivo_test::LogCapture capture;
    // Starts as an error so that a load that never assigns a verdict cannot pass for OK.
    UpdateConfigValidation result = UpdateConfigValidationUnspecifiedError;
    run_as("test", [&] {
        UpdateConfig* config = update_config_alloc();
        result = update_config_load(config, "/ext/update/staging/update.json");
        update_config_free(config);
        return 0;
    });
    if(log != nullptr)
        *log = capture.text();
    return result;
}

TEST_F(UpdateManifestTest, LoadChecksWhatBootNeeds) {
    struct Case {
        const char* name;
        Bundle bundle;
        UpdateConfigValidation expected;
    };
    Bundle ok;
    Bundle v2 = ok;
    v2.version = 2;
    Bundle target = ok;
    target.target = 200;
    Bundle no_stage = ok;
    no_stage.stage_name = "";
    Bundle missing = ok;
    missing.stage_name = "nope.bin";
    Bundle bad_crc = ok;
    bad_crc.crc = 0x1234;
    Bundle empty_manifest = ok;
    // One space, because an empty override would select the generated manifest.
    empty_manifest.manifest_override = " ";
    Bundle big_manifest = ok;
    // 18 + 2040 + 2 = 2060 bytes of well-formed JSON, so the text is over the limit without being
    // malformed.
    big_manifest.manifest_override = "{\"version\":1,\"x\":\"" + std::string(2040, 'x') + "\"}";
    Bundle empty_stage = ok;
    empty_stage.stage.clear();
    Bundle big_stage = ok;
    // One byte over 2 MiB. The manifest carries the right CRC for it, so the integrity error has
    // to come from the size.
    big_stage.stage = std::string(2 * 1024 * 1024 + 1, 'b');
    // Every image the manifest names, each present.
    Bundle images = ok;
    images.members = ",\"updater_resources\":\"res.tar\",\"updater_sil_fw\":\"fw/app.rps\","
                     "\"updater_sil_radio_fw\":\"ta.rps\",\"updater_dfu\":\"u5.dfu\"";
    images.images = {"res.tar", "fw/app.rps", "ta.rps", "u5.dfu"};
    // Drops one image file by its index in the list while the manifest still names it.
    auto without = [&](size_t missing) {
        Bundle b = images;
        b.images.erase(b.images.begin() + static_cast<std::ptrdiff_t>(missing));
        return b;
    };
    Bundle climbs = ok;
    climbs.members = ",\"updater_dfu\":\"../u5.dfu\"";
    fs::create_directories(storage_test::host_path("/ext/update"));
    // This file really exists, outside the folder that load() wipes, so the next two bundles are
    // refused for how they name it and not because it is absent.
    std::ofstream(storage_test::host_path("/ext/update/u5.dfu"), std::ios::binary) << "image";
    Bundle rooted = ok;
    rooted.members = ",\"updater_sil_fw\":\"/ext/update/u5.dfu\"";
    const Case cases[] = {
        {"every image present", images, UpdateConfigValidationOK},
        {"resources missing", without(0), UpdateConfigValidationManifestInvalid},
        {"firmware image missing", without(1), UpdateConfigValidationManifestInvalid},
        {"radio image missing", without(2), UpdateConfigValidationManifestInvalid},
        {"dfu image missing", without(3), UpdateConfigValidationManifestInvalid},
        {"image above the folder", climbs, UpdateConfigValidationManifestInvalid},
        {"image by a path of its own", rooted, UpdateConfigValidationManifestInvalid},
        {"ok", ok, UpdateConfigValidationOK},
        {"version 2", v2, UpdateConfigValidationOutdatedManifestVersion},
        {"target", target, UpdateConfigValidationTargetMismatch},
        {"no stage", no_stage, UpdateConfigValidationStageMissing},
        {"missing stage", missing, UpdateConfigValidationStageMissing},
        {"crc", bad_crc, UpdateConfigValidationStageIntegrityError},
        {"not json", empty_manifest, UpdateConfigValidationManifestInvalid},
        {"manifest over 2047 bytes", big_manifest, UpdateConfigValidationManifestInvalid},
        {"empty stage", empty_stage, UpdateConfigValidationStageMissing},
        {"stage over 2 MiB", big_stage, UpdateConfigValidationStageIntegrityError},
    };
    for(const Case& c : cases)
        EXPECT_EQ(load(c.bundle), c.expected) << c.name;

    std::string log;
    load(bad_crc, &log);
    EXPECT_NE(log.find("CRC mismatch: expected 00001234, got "), std::string::npos) << log;
    // Index 2 is ta.rps, the path expected in the message.
    load(without(2), &log);
    EXPECT_NE(log.find("Image missing from the bundle: /ext/update/staging/ta.rps"),
              std::string::npos)
        << log;
}

TEST_F(UpdateManifestTest, PointerFile) {
    // Only puts update.json in place for the pointer to name; the verdict does not matter here.
    load(Bundle{});
    std::string pointer = storage_test::host_path("/ext/.sys_update.txt");
    run_as("test", [&] {
        EXPECT_TRUE(update_config_write_pointer_file(storage, "/ext/update/staging/update.json"));
        return 0;
    });
    // The length of the path alone, with no newline or terminator.
    EXPECT_EQ(fs::file_size(pointer), 31u);
    run_as("test", [&] {
        // A manifest that does not exist, a path of 5 + 251 = 256 characters and one outside /ext
        // are all refused. The text read back below shows that the refusals leave the earlier
        // pointer intact.
        EXPECT_FALSE(update_config_write_pointer_file(storage, "/ext/update/none.json"));
        std::string long_path = "/ext/" + std::string(251, 'p');
        EXPECT_FALSE(update_config_write_pointer_file(storage, long_path.c_str()));
        EXPECT_FALSE(update_config_write_pointer_file(storage, "/data/update.json"));
        return 0;
    });
    std::ifstream in(pointer);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "/ext/update/staging/update.json");
    EXPECT_STREQ(update_config_validation_get_error_str(UpdateConfigValidationTargetMismatch),
                 "Target mismatch");
    EXPECT_STREQ(update_config_validation_get_error_str(static_cast<UpdateConfigValidation>(11)),
                 "Unknown error code");
}

} // namespace
