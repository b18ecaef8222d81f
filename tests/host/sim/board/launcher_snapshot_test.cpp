// The launcher's PNG snapshot of the OLED against a frame model that shows
// another frame after every request, as a busy firmware can between two
// control lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <png.h>
#include <sstream>
#include <string>
#include <vector>

#include "board_view.h"
#include "launcher_snapshot.h"

namespace fs = std::filesystem;

namespace {

// Every pixel of a frame has the same grey level; the next request sees
// the next level. Answers the rows of a frame and its PGM file as the
// firmware's OLED model does.
struct ChangingOled {
    unsigned level = 1;
    std::vector<std::string> asked;

    std::string ask(const std::string& line) {
        asked.push_back(line);
        const unsigned shown = level;
        level = level % 15 + 1;
        char path[512] = {};
        unsigned first = 0, count = 0;
        if(std::sscanf(line.c_str(), "oled rows %u %u", &first, &count) == 2)
            return "ok " +
                   std::string(size_t{kBoardViewOledWidth} * count, "0123456789abcdef"[shown]);
        if(std::sscanf(line.c_str(), "oled pgm %511s", path) == 1) {
            std::ofstream out(path, std::ios::binary);
            out << "P5\n" << kBoardViewOledWidth << " " << kBoardViewOledHeight << "\n255\n";
            out << std::string(size_t{kBoardViewOledWidth} * kBoardViewOledHeight,
                               static_cast<char>(shown * 17));
            return "ok written";
        }
        return "error unknown command";
    }
};

std::vector<uint8_t> read_grey_png(const fs::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if(!png_image_begin_read_from_file(&image, path.c_str()))
        return {};
    image.format = PNG_FORMAT_GRAY;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if(!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
        return {};
    return pixels;
}

class LauncherSnapshotTest : public testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/orlume-snapshot-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        folder = name;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    fs::path folder;
};

TEST_F(LauncherSnapshotTest, OledSnapshotIsOneFrameAndLeavesNoScratchFile) {
    ChangingOled oled;
    const fs::path png = folder / "back.png";
    const std::string reply =
        launcher_snapshot_command("oled png " + png.string(), folder.string(),
                                  [&oled](const std::string& line) { return oled.ask(line); });
    ASSERT_EQ(reply, "ok written " + png.string() + " 160x80");
    const std::vector<uint8_t> pixels = read_grey_png(png);
    ASSERT_EQ(pixels.size(), size_t{kBoardViewOledWidth} * kBoardViewOledHeight);
    for(size_t p = 0; p < pixels.size(); p++)
        ASSERT_EQ(pixels[p], pixels[0]) << "pixel " << p << " of another frame than the first";
    EXPECT_NE(pixels[0], 0);
    // What the model wrote for the launcher is gone again: only the picture.
    std::vector<std::string> left;
    for(const fs::directory_entry& entry : fs::directory_iterator(folder))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"back.png"});
}

TEST_F(LauncherSnapshotTest, OledSnapshotReportsAFirmwareThatCannotAnswer) {
    const std::string reply = launcher_snapshot_command(
        "oled png " + (folder / "back.png").string(), folder.string(),
        [](const std::string&) { return std::string("error the firmware is not running"); });
    EXPECT_EQ(reply, "error the firmware is not running");
    EXPECT_TRUE(fs::is_empty(folder));
}

} // namespace
