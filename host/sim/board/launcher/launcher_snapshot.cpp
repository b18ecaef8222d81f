/*
 * Answers the two snapshot commands by turning a display's picture into an 8-bit PNG. A command
 * line is split into words and checked, the picture is fetched through the ask callback, enlarged
 * by a whole factor and written with libpng, and the outcome goes back as one reply line beginning
 * with ok or error. The front picture is read straight from replies; the OLED picture goes by way
 * of a scratch file in the board folder, deleted once it has been read.
 */
#include "launcher_snapshot.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <png.h>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr unsigned kMaxScale = 16;

// For grey only the red channel is stored, so the picture's three channels must be equal, as
// read_oled_at_once builds them. False means the file could not be opened, libpng failed or the
// close failed.
bool write_png(const std::string& path, const BoardViewPicture& picture, bool grey) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if(file == nullptr)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    // info stays null when png is null, so this one test covers both failed allocations.
    if(info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        std::fclose(file);
        return false;
    }
    const unsigned channels = grey ? 1 : 3;
    std::vector<png_byte> row(size_t{picture.width} * channels);
    // libpng reports an error by jumping back here, so the calls that write come after this point.
    // The row buffer is built before it, so its destructor still runs when the jump ends in the
    // return below.
    if(setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, picture.width, picture.height, 8,
                 grey ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for(unsigned y = 0; y < picture.height; y++) {
        for(unsigned x = 0; x < picture.width; x++) {
            const BoardViewRgb& p = picture.pixels[size_t{y} * picture.width + x];
            if(grey) {
                row[x] = p.r;
            } else {
                row[x * 3] = p.r;
                row[x * 3 + 1] = p.g;
                row[x * 3 + 2] = p.b;
            }
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Buffered bytes may reach the disk only at the close, so a full disk can show up here first.
    return std::fclose(file) == 0;
}

// The OLED as one picture: the frame model writes it whole, under its own
// lock, to a file read back here. Fetched in pieces of rows, each piece
// could come from another frame (a warning half drawn over the screen
// before it).
bool read_oled_at_once(const BoardViewAsk& ask, const std::string& board_dir,
                       BoardViewPicture& picture, std::string& error) {
    // Counted up atomically, so snapshots taken at the same time in this process get different
    // scratch files.
    static std::atomic<unsigned> taken{0};
    std::error_code ec;
    const fs::path scratch =
        fs::absolute(board_dir, ec) / ("oled-snapshot-" + std::to_string(taken++) + ".pgm");
    const std::string reply = ask("oled pgm " + scratch.string());
    if(reply.rfind("ok", 0) != 0) {
        fs::remove(scratch, ec);
        error = reply.rfind("error", 0) == 0 ? reply : "unexpected reply to oled pgm: " + reply;
        return false;
    }
    std::ifstream in(scratch, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    fs::remove(scratch, ec);
    std::istringstream header(file);
    std::string magic;
    unsigned width = 0, height = 0, maximum = 0;
    header >> magic >> width >> height >> maximum;
    const size_t pixels = size_t{kBoardViewOledWidth} * kBoardViewOledHeight;
    // One white-space character ends the header.
    const std::streamoff data = header ? static_cast<std::streamoff>(header.tellg()) + 1 : -1;
    // A header that failed to parse leaves data at -1, which is tested before the cast to an
    // unsigned size. The length must match exactly, so a file cut short is refused and the loop
    // below stays inside it.
    if(magic != "P5" || width != kBoardViewOledWidth || height != kBoardViewOledHeight ||
       maximum != 255 || data < 0 || file.size() != static_cast<size_t>(data) + pixels) {
        error = "unexpected picture from oled pgm";
        return false;
    }
    picture.width = width;
    picture.height = height;
    picture.pixels.assign(pixels, BoardViewRgb{});
    for(size_t p = 0; p < pixels; p++) {
        const auto value = static_cast<uint8_t>(file[static_cast<size_t>(data) + p]);
        picture.pixels[p] = BoardViewRgb{value, value, value};
    }
    return true;
}

} // namespace

bool launcher_snapshot_is_command(const std::string& line) {
    return line.rfind("front png", 0) == 0 || line.rfind("oled png", 0) == 0;
}

std::string launcher_snapshot_command(const std::string& line, const std::string& board_dir,
                                      const BoardViewAsk& ask) {
    // Words end at white space, so a path cannot contain any: "oled png my pic.png" takes
    // "pic.png" as the scale and gets the usage reply.
    std::istringstream words(line);
    std::string display, what, path, scale_text, extra;
    words >> display >> what >> path >> scale_text >> extra;
    // Zero marks a bad scale. "4" gives 4, while "4x", "0" and "17" all give 0; a line without a
    // scale keeps 1.
    unsigned scale = 1;
    if(!scale_text.empty()) {
        char* end = nullptr;
        const long n = std::strtol(scale_text.c_str(), &end, 10);
        scale = *end == '\0' && n >= 1 && n <= static_cast<long>(kMaxScale)
                    ? static_cast<unsigned>(n)
                    : 0;
    }
    if(path.empty() || scale == 0 || !extra.empty()) {
        return "error usage: " + display + " png <path> [scale 1.." + std::to_string(kMaxScale) +
               "]";
    }
    BoardViewPicture picture;
    std::string error;
    const bool front = display == "front";
    if(!(front ? board_view_read_front(ask, picture, error)
               : read_oled_at_once(ask, board_dir, picture, error))) {
        // A reply passed on from ask may already begin with error; the prefix is added only where
        // it is missing.
        return error.rfind("error", 0) == 0 ? error : "error " + error;
    }
    const fs::path target =
        fs::path(path).is_absolute() ? fs::path(path) : fs::path(board_dir) / path;
    const BoardViewPicture scaled = board_view_scale(picture, scale, 1);
    if(!write_png(target.string(), scaled, !front))
        return "error cannot write " + target.string();
    return "ok written " + target.string() + " " + std::to_string(scaled.width) + "x" +
           std::to_string(scaled.height);
}
