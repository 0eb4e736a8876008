// resource_save.cpp: writing a bitmap as an uncompressed 8-bit RGBA PNG file through libpng.
#include "core/resource.h"

#include "core/error.h"
#include "core/resource_internal.h"

#include <png.h>

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#define TV_GETPID _getpid
#else
#include <unistd.h>
#define TV_GETPID getpid
#endif

namespace tv {
namespace {
namespace fs = std::filesystem;

// Everything libpng may jump out of lives in this function, and it holds no C++ object: the
// jump back to setjmp skips no destructor.
bool write_png(FILE* file, const uint8_t* rgba, int w, int h) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png)
        return false;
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
    for (int y = 0; y < h; ++y)
        png_write_row(png, rgba + static_cast<size_t>(y) * row);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

FILE* open_new_file(const fs::path& p) {
    // "x": never open a file that is already there, so no other file is ever overwritten.
#ifdef _WIN32
    return _wfopen(p.c_str(), L"wbx");
#else
    return std::fopen(p.c_str(), "wbx");
#endif
}

// A file beside the destination, so the final rename stays within one file system.
FILE* open_temporary(const fs::path& target, fs::path& temporary) {
    static std::atomic<unsigned> counter{0};
    const fs::path folder = target.parent_path();
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path name =
            fs::u8path("." + target.filename().u8string() + "." + std::to_string(TV_GETPID()) +
                       "." + std::to_string(counter++) + ".tmp");
        temporary = folder.empty() ? name : folder / name;
        if (FILE* f = open_new_file(temporary))
            return f;
        if (errno != EEXIST)
            break;
    }
    return nullptr;
}

bool save_png(Bitmap* b, const std::string& path) {
    fs::path target = fs::u8path(path);
    if (target.extension().empty())
        target += ".png";

    fs::path temporary;
    FILE* file = open_temporary(target, temporary);
    if (!file) {
        detail::set_error("Unable to open bitmap output file");
        return false;
    }
    bool ok = write_png(file, b->pixels.data(), b->w, b->h);
    ok = std::fflush(file) == 0 && !std::ferror(file) && ok;
    ok = std::fclose(file) == 0 && ok;
    std::error_code ec;
    if (ok) {
        fs::rename(temporary, target, ec);
        ok = !ec;
    }
    if (!ok) {
        fs::remove(temporary, ec);
        detail::set_error("Unable to write bitmap output file");
    }
    return ok;
}
} // namespace

bool save_bitmap(Bitmap* bitmap, const std::string& path) {
    if (!bitmap || path.empty())
        return false;
    const bool current =
        detail::is_screen(bitmap) ? download_bitmap(bitmap) : detail::ensure_ram_pixels(bitmap);
    if (!current)
        return false;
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

} // namespace tv
