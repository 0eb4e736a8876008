// resource_load.cpp: bitmaps decoded from files, memory, archives and surfaces, each format by
// its row of the format table and SDL2_image, with the limits that keep hostile images from
// exhausting memory.
#include "core/resource.h"

#include "core/archive_member.h"
#include "core/error_internal.h"
#include "core/file_io.h"
#include "core/resource_formats.h"
#include "core/resource_internal.h"
#include "core/subsystems.h"

#include <SDL_image.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace tv {
namespace {
using detail::image_too_large;

// Reads up to `n` bytes from where the stream stands and goes back there.
size_t peek(SDL_RWops* src, uint8_t* out, size_t n) {
    const Sint64 start = SDL_RWtell(src);
    if (start < 0) return 0;
    size_t got = 0;
    while (got < n) {
        const size_t r = SDL_RWread(src, out + got, 1, n - got);
        if (r == 0) break;
        got += r;
    }
    SDL_RWseek(src, start, RW_SEEK_SET);
    return got;
}

// The rest of the stream in memory, for the decoders that read bytes; closes the stream.
bool read_rest(SDL_RWops* src, std::vector<uint8_t>& out) {
    const Sint64 size = SDL_RWsize(src), at = SDL_RWtell(src);
    const bool ok = size >= 0 && at >= 0 && at <= size && size - at <= 2147483647 &&
                    detail::allocate_bytes(out, static_cast<uint64_t>(size - at)) &&
                    (out.empty() || SDL_RWread(src, out.data(), 1, out.size()) == out.size());
    SDL_RWclose(src);
    if (!ok) detail::set_error("Unable to read the image data");
    return ok;
}

// SDL_image's result as a bitmap; a failure it gave no words for still says what failed.
Bitmap* decode_surface(SDL_Surface* surface, const char* format) {
    if (!surface) {
        const std::string said = SDL_GetError();
        detail::set_error(!said.empty() ? said
                                        : std::string("Unable to decode the ") +
                                              (format ? format : "unknown") + " image");
        return nullptr;
    }
    return load_bitmap_from_surface(surface);
}

// Decodes and closes the stream, taking its format's steps (resource_formats.h) in order: a
// declared size past the limits is refused first, then a refused format; a format with a reader
// of its own is read by it; data SDL_image would take though it is incomplete is refused, and
// the images it decodes to wrong pixels go to the format's own reader; SDL_image decodes the
// rest.
Bitmap* decode(SDL_RWops* src, const char* type) {
    const detail::ImageFormat* format = detail::image_format_of(src, type);
    if (format) {
        // The header and what precedes a JPEG's frame or a GIF's first image fit here as a rule.
        std::vector<uint8_t> head(64 * 1024);
        const size_t n = peek(src, head.data(), head.size());
        uint64_t w = 0, h = 0;
        if (format->declared_size && format->declared_size(head.data(), n, w, h) &&
            image_too_large(w, h)) {
            SDL_RWclose(src);
            detail::set_error(detail::image_too_large_message(w, h));
            return nullptr;
        }
        if (format->refused) {
            SDL_RWclose(src);
            detail::set_error(std::string(format->name) + " images are not supported");
            return nullptr;
        }
        if (format->reader) {
            std::vector<uint8_t> bytes;
            if (!read_rest(src, bytes)) return nullptr;
            return format->reader(bytes.data(), bytes.size());
        }
        const bool own =
            format->own_reader && (!format->may_need_own || format->may_need_own(head.data(), n));
        if (own || format->complete) {
            // Looked at whole first; SDL_image then decodes the same bytes from memory.
            std::vector<uint8_t> bytes;
            if (!read_rest(src, bytes)) return nullptr;
            std::string reason;
            if (format->complete && !format->complete(bytes.data(), bytes.size(), reason)) {
                detail::set_error(reason);
                return nullptr;
            }
            Bitmap* read = nullptr;
            if (own && format->own_reader(bytes.data(), bytes.size(), read)) return read;
            SDL_RWops* copy = SDL_RWFromConstMem(bytes.data(), static_cast<int>(bytes.size()));
            if (!copy) {
                detail::set_error(SDL_GetError());
                return nullptr;
            }
            SDL_ClearError();
            return decode_surface(IMG_LoadTyped_RW(copy, 1, type), format->name);
        }
    }
    SDL_ClearError();
    return decode_surface(IMG_LoadTyped_RW(src, 1, type), format ? format->name : nullptr);
}
}  // namespace

Bitmap* load_bitmap_from_surface(SDL_Surface* surface) {
    if (!surface) return nullptr;
    // Before the conversion: a few bytes of a hostile file can declare gigabytes of pixels.
    if (surface->w < 0 || surface->h < 0 ||
        image_too_large(static_cast<uint64_t>(surface->w), static_cast<uint64_t>(surface->h))) {
        detail::set_error(
            detail::image_too_large_message(static_cast<uint64_t>(std::max(surface->w, 0)),
                                            static_cast<uint64_t>(std::max(surface->h, 0))));
        SDL_FreeSurface(surface);
        return nullptr;
    }
    SDL_Surface* rgba = SDL_ConvertSurfaceFormat(surface, SDL_PIXELFORMAT_ABGR8888, 0);
    SDL_FreeSurface(surface);
    if (!rgba) {
        detail::set_error(SDL_GetError());
        return nullptr;
    }
    Bitmap* b = create_bitmap(rgba->w, rgba->h);
    if (b) {
        const bool locked = SDL_MUSTLOCK(rgba) && SDL_LockSurface(rgba) == 0;
        const size_t row = static_cast<size_t>(rgba->w) * 4;
        const auto* src = static_cast<const uint8_t*>(rgba->pixels);
        for (int y = 0; y < rgba->h; ++y)
            std::memcpy(&b->pixels[static_cast<size_t>(y) * row],
                        src + static_cast<size_t>(y) * static_cast<size_t>(rgba->pitch), row);
        if (locked) SDL_UnlockSurface(rgba);
    }
    SDL_FreeSurface(rgba);
    return b;
}

namespace {
// SDL_image's hint for formats without a signature: the extension, as IMG_Load gives it.
std::string type_hint(const std::string& path) {
    const size_t dot = path.find_last_of('.');
    return dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

// Decodes and closes the stream; a failure names the file.
Bitmap* decode_named(SDL_RWops* src, const std::string& type, const std::string& path) {
    Bitmap* b = decode(src, type.empty() ? nullptr : type.c_str());
    if (!b) detail::set_error(std::string(last_error()) + ": " + path);
    return b;
}
}  // namespace

Bitmap* load_bitmap(const std::string& path) {
    // SDL2_image has no DDS reader; these decode into memory like every other loaded image.
    Bitmap* read = nullptr;
    if (detail::load_subsystem_bitmap(path, read)) return read;
    // Opened once and checked on that descriptor; SDL_image reads from it, never the path.
    detail::InputFile file;
    std::string reason;
    if (!detail::open_input_file(std::filesystem::u8path(path), detail::max_stream_bytes, file,
                                 reason)) {
        detail::set_error("Unable to open " + path + ": " + reason);
        return nullptr;
    }
    SDL_RWops* src = file.release_to_rwops();
    if (!src) {
        detail::set_error(std::string(SDL_GetError()) + ": " + path);
        return nullptr;
    }
    return decode_named(src, type_hint(path), path);
}

namespace detail {
Bitmap* load_bitmap_bytes(const uint8_t* data, uint64_t size, const std::string& path,
                          const std::string& shown) {
    const std::string& said = shown.empty() ? path : shown;
    Bitmap* read = nullptr;
    if (load_subsystem_bitmap_bytes(data, size, path, said, read)) return read;
    if (!data || size == 0 || size > max_stream_bytes) {
        set_error("Unable to decode an image of " + std::to_string(size) + " bytes: " + said);
        return nullptr;
    }
    SDL_RWops* stream = SDL_RWFromConstMem(data, static_cast<int>(size));
    if (!stream) {
        set_error(std::string(SDL_GetError()) + ": " + said);
        return nullptr;
    }
    return decode_named(stream, type_hint(path), said);
}
}  // namespace detail

Bitmap* load_bitmap_from_memory(const unsigned char* data, unsigned long long size) {
    if (!data || size == 0 || size > 2147483647ull) return nullptr;
    SDL_RWops* stream = SDL_RWFromConstMem(data, static_cast<int>(size));
    if (!stream) {
        detail::set_error(SDL_GetError());
        return nullptr;
    }
    return decode(stream, nullptr);
}

Bitmap* load_bitmap(const Archive& archive, const std::string& name) {
    try {
        // Read as the file of that name: the name types it (TGA has no signature, DDS is the
        // library's own reader). A refused member has said why; an empty one gives null.
        detail::ArchiveMember member;
        if (!detail::read_archive_member(archive, name, detail::max_stream_bytes, member))
            return nullptr;
        return detail::load_bitmap_bytes(member.bytes.data(), member.bytes.size(), member.name,
                                         member.shown);
    } catch (const std::bad_alloc&) {
        detail::set_error("Out of memory");
        return nullptr;
    }
}

}  // namespace tv
