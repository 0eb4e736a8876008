// resource_save.cpp: writing a bitmap as an uncompressed 8-bit RGBA PNG file through libpng.
#include "core/resource.h"

#include "core/display_internal.h"
#include "core/error_internal.h"
#include "core/file_io.h"
#include "core/resource_internal.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <system_error>

namespace tv {
namespace {
namespace fs = std::filesystem;

// libpng's reason for giving up, kept for the message; then back to the setjmp.
struct PngFailure {
    char text[160];
};
void png_failed(png_structp png, png_const_charp message) {
    auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
    if (failure) std::snprintf(failure->text, sizeof failure->text, "%s", message);
    png_longjmp(png, 1);
}
void png_warned(png_structp, png_const_charp) {}

// Everything libpng may jump out of lives in this function, and it holds no C++ object: the
// jump back to setjmp skips no destructor.
bool write_png(FILE* file, const uint8_t* rgba, int w, int h, PngFailure& failure) {
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, png_failed, png_warned);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // png and info are not changed after setjmp, so they need not be volatile.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    // Stored, unfiltered: screenshots cost little processor time, at the price of size.
    png_set_compression_level(png, 0);
    png_set_filter(png, 0, PNG_FILTER_NONE);
    png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8,
                 PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const size_t row = static_cast<size_t>(w) * 4;
    for (int y = 0; y < h; ++y) png_write_row(png, rgba + static_cast<size_t>(y) * row);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

bool save_png(Bitmap* b, const std::string& path) {
    fs::path target = fs::u8path(path);
    // "folder/" would otherwise become the hidden "folder/.png".
    if (detail::names_a_folder(target)) {
        detail::set_error("Unable to open bitmap output file: " + path + ": names a folder");
        return false;
    }
    if (target.extension().empty()) target += ".png";

    std::string reason;
    detail::ReplacingFile file;
    if (!file.open(target, reason)) {
        detail::set_error("Unable to open bitmap output file: " + target.u8string() + ": " +
                          reason);
        return false;
    }
    errno = 0;
    PngFailure failure{};
    if (!write_png(file.stream(), b->pixels.data(), b->w, b->h, failure)) {
        // A failed write of the stream says why through errno; libpng's own checks in its text.
        reason = std::ferror(file.stream()) && errno != 0 ? std::strerror(errno)
                 : failure.text[0] != 0                   ? failure.text
                                                          : "the PNG encoder failed";
        detail::set_error("Unable to write bitmap output file: " + target.u8string() + ": " +
                          reason);
        return false;
    }
    if (!file.commit(reason)) {
        detail::set_error("Unable to write bitmap output file: " + target.u8string() + ": " +
                          reason);
        return false;
    }
    return true;
}
}  // namespace

bool save_bitmap(Bitmap* bitmap, const std::string& path) {
    // tv::screen is null while no display is open: say so rather than fail in silence.
    if (!bitmap && !detail::require_display("Unable to save the screen")) return false;
    if (!bitmap || path.empty()) return false;
    const bool current =
        detail::is_screen(bitmap) ? download_bitmap(bitmap) : detail::ensure_ram_pixels(bitmap);
    if (!current) return false;
    if (bitmap->pixels.size() != static_cast<size_t>(bitmap->w) * bitmap->h * 4) {
        detail::set_error("Unable to read the bitmap pixels");
        return false;
    }
    try {
        return save_png(bitmap, path);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    detail::set_error("Unable to write bitmap output file");
    return false;
}

}  // namespace tv
