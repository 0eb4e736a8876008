// resource_load.cpp: bitmaps decoded by SDL2_image (GIF by giflib) from files, memory, archives
// and surfaces, with the limits that keep hostile images from exhausting memory.
#include "core/resource.h"

#include "core/archive_member.h"
#include "core/error_internal.h"
#include "core/file_io.h"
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

// The format SDL_image will decode a stream as: the first of its formats, in its own order,
// whose signature check claims the stream (a stream typed TGA goes to the TGA reader, which has
// no signature). The checks leave the stream where it was.
const char* format_of(SDL_RWops* src, const char* type) {
    if (type && SDL_strcasecmp(type, "TGA") == 0) return "TGA";
    using Check = decltype(&IMG_isSVG);
    static const struct {
        const char* name;
        Check is;
    } formats[] = {{"AVIF", IMG_isAVIF}, {"CUR", IMG_isCUR}, {"ICO", IMG_isICO}, {"BMP", IMG_isBMP},
                   {"GIF", IMG_isGIF},   {"JPG", IMG_isJPG}, {"JXL", IMG_isJXL}, {"LBM", IMG_isLBM},
                   {"PCX", IMG_isPCX},   {"PNG", IMG_isPNG}, {"PNM", IMG_isPNM}, {"SVG", IMG_isSVG},
                   {"TIF", IMG_isTIF},   {"XCF", IMG_isXCF}, {"XPM", IMG_isXPM}, {"XV", IMG_isXV},
                   {"WEBP", IMG_isWEBP}, {"QOI", IMG_isQOI}};
    for (const auto& f : formats)
        if (f.is(src)) return f.name;
    return nullptr;
}

uint32_t be16(const uint8_t* p) { return static_cast<uint32_t>(p[0] << 8 | p[1]); }
uint32_t le16(const uint8_t* p) { return static_cast<uint32_t>(p[1] << 8 | p[0]); }
uint32_t be32(const uint8_t* p) { return be16(p) << 16 | be16(p + 2); }
uint32_t le32(const uint8_t* p) { return le16(p + 2) << 16 | le16(p); }

// The size a GIF declares: its screen, or the first of its images that is too large. Only the
// first image is decoded, but a file that declares any image past the limits is hostile, so
// every image descriptor in reach is looked at; the blocks are walked skipping extensions and
// any stray byte (a well-formed file has none, so nothing in its image data is taken for a
// descriptor).
bool gif_size(const uint8_t* p, size_t n, uint64_t& w, uint64_t& h) {
    if (n < 13) return false;
    w = le16(p + 6), h = le16(p + 8);
    if (image_too_large(w, h)) return true;
    auto skip_sub_blocks = [&](size_t at) {  // up to and past the empty one
        while (at < n && p[at] != 0) at += 1u + p[at];
        return at + 1;
    };
    auto colour_table = [](uint8_t flags) { return (flags & 0x80) ? 3u << ((flags & 7) + 1) : 0u; };
    size_t at = 13 + colour_table(p[10]);
    while (at < n && p[at] != 0x3B) {
        if (p[at] == 0x21) {  // an extension: its label, then sub-blocks
            at = skip_sub_blocks(at + 2);
        } else if (p[at] == 0x2C) {
            if (at + 10 > n) break;
            const uint64_t iw = le16(p + at + 5), ih = le16(p + at + 7);
            if (image_too_large(iw, ih)) {
                w = iw, h = ih;
                break;
            }
            // The local colour table and the code size byte, then the image data. SDL_image
            // reads no data of an empty image and takes what follows as stray bytes.
            const size_t data = at + 10 + colour_table(p[at + 9]) + 1;
            at = iw == 0 || ih == 0 ? data : skip_sub_blocks(data);
        } else {
            at += 1;
        }
    }
    return true;
}

// The size in the first start-of-frame segment of a JPEG.
bool jpeg_size(const uint8_t* p, size_t n, uint64_t& w, uint64_t& h) {
    size_t at = 2;
    while (at + 4 <= n) {
        if (p[at] != 0xFF) return false;
        const uint8_t m = p[at + 1];
        if (m == 0xFF) {  // fill byte
            at += 1;
            continue;
        }
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {  // no length
            at += 2;
            continue;
        }
        if (m == 0xD9 || m == 0xDA) return false;
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
            if (at + 9 > n) return false;
            h = be16(p + at + 5), w = be16(p + at + 7);
            return true;
        }
        at += 2 + be16(p + at + 2);
    }
    return false;
}

// The largest size among the images of an ICO or CUR file: each directory entry points at a
// BMP header (its height counts the image and its mask) or a PNG.
bool icon_size(const uint8_t* p, size_t n, uint64_t& w, uint64_t& h) {
    if (n < 6) return false;
    const size_t count = le16(p + 4);
    bool found = false;
    for (size_t i = 0; i < count && 6 + 16 * (i + 1) <= n; ++i) {
        const size_t at = le32(p + 6 + 16 * i + 12);
        uint64_t iw = 0, ih = 0;
        if (at < n && n - at >= 24 && std::memcmp(p + at, "\x89PNG", 4) == 0) {
            iw = be32(p + at + 16), ih = be32(p + at + 20);
        } else if (at < n && n - at >= 12) {
            const int32_t sw = static_cast<int32_t>(le32(p + at + 4));
            const int32_t sh = static_cast<int32_t>(le32(p + at + 8));
            iw = static_cast<uint64_t>(sw < 0 ? -static_cast<int64_t>(sw) : sw);
            ih = static_cast<uint64_t>(sh < 0 ? -static_cast<int64_t>(sh) : sh);
        } else {
            continue;
        }
        if (!found || image_too_large(iw, ih)) w = iw, h = ih;
        found = true;
        if (image_too_large(w, h)) break;
    }
    return found;
}

// The size in a WebP's first chunk: the canvas of an extended file, else the lossy frame's
// or the lossless image's own size. SDL_image allocates and clears the whole image from it
// before it decodes a pixel.
bool webp_size(const uint8_t* p, size_t n, uint64_t& w, uint64_t& h) {
    if (n < 25) return false;
    const auto le24 = [p](size_t at) { return le32(p + at) & 0xFFFFFFu; };
    if (n >= 30 && std::memcmp(p + 12, "VP8X", 4) == 0) {
        w = le24(24) + 1u, h = le24(27) + 1u;
        return true;
    }
    if (n >= 30 && std::memcmp(p + 12, "VP8 ", 4) == 0 &&
        std::memcmp(p + 23, "\x9d\x01\x2a", 3) == 0) {
        w = le16(p + 26) & 0x3FFFu, h = le16(p + 28) & 0x3FFFu;
        return true;
    }
    if (std::memcmp(p + 12, "VP8L", 4) == 0 && p[20] == 0x2f) {
        const uint32_t bits = le32(p + 21);
        w = (bits & 0x3FFFu) + 1u, h = (bits >> 14 & 0x3FFFu) + 1u;
        return true;
    }
    return false;
}

// The size an image declares in its header, for the formats whose readers allocate the whole
// image from it before reading any pixel data: a few bytes could otherwise cost gigabytes and
// minutes inside SDL_image. Other formats are checked once decoded.
bool declared_size(const char* format, const uint8_t* p, size_t n, uint64_t& w, uint64_t& h) {
    const std::string f = format;
    if (f == "PNG" && n >= 24 && std::memcmp(p + 12, "IHDR", 4) == 0) {
        w = be32(p + 16), h = be32(p + 20);
        return true;
    }
    if (f == "QOI" && n >= 14) {
        w = be32(p + 4), h = be32(p + 8);
        return true;
    }
    if (f == "BMP" && n >= 26) {
        if (le32(p + 14) == 12) {
            w = le16(p + 18), h = le16(p + 20);
        } else {
            const int32_t sw = static_cast<int32_t>(le32(p + 18));
            const int32_t sh = static_cast<int32_t>(le32(p + 22));
            w = sw < 0 ? 0 : static_cast<uint64_t>(sw);
            // A negative height means rows top first.
            h = static_cast<uint64_t>(sh < 0 ? -static_cast<int64_t>(sh) : sh);
        }
        return true;
    }
    if (f == "PCX" && n >= 12) {
        // Signed corners, as SDL_image reads them: a negative left edge widens the image.
        const auto at = [p](size_t i) {
            return static_cast<int64_t>(static_cast<int16_t>(le16(p + i)));
        };
        const int64_t sw = at(8) - at(4) + 1, sh = at(10) - at(6) + 1;
        w = sw > 0 ? static_cast<uint64_t>(sw) : 0, h = sh > 0 ? static_cast<uint64_t>(sh) : 0;
        return true;
    }
    if (f == "TGA" && n >= 18) {
        w = le16(p + 12), h = le16(p + 14);
        return true;
    }
    if (f == "GIF") return gif_size(p, n, w, h);
    if (f == "ICO" || f == "CUR") return icon_size(p, n, w, h);
    if (f == "JPG") return jpeg_size(p, n, w, h);
    if (f == "WEBP") return webp_size(p, n, w, h);
    return false;
}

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

// Decodes and closes the stream. A declared size past the limits is refused first; then the
// formats whose SDL_image readers are unsafe on untrusted data never reach them: SVG (its
// rasteriser writes out of bounds on large images), XPM (its reader dereferences null on
// rows shorter than the declared width) and XCF (its reader trusts the layer and tile sizes of
// the file: 155 bytes make it allocate gigabytes) are refused, and GIF (its reader corrupts the
// heap on crafted image data) goes to giflib instead. The images SDL_image decodes to wrong
// pixels go to readers of their own (resource_own.cpp).
Bitmap* decode(SDL_RWops* src, const char* type) {
    const char* format = format_of(src, type);
    if (format) {
        // The header and what precedes a JPEG's frame or a GIF's first image fit here as a rule.
        std::vector<uint8_t> head(64 * 1024);
        const size_t n = peek(src, head.data(), head.size());
        uint64_t w = 0, h = 0;
        if (declared_size(format, head.data(), n, w, h) && image_too_large(w, h)) {
            SDL_RWclose(src);
            detail::set_error(detail::image_too_large_message(w, h));
            return nullptr;
        }
        for (const char* refused : {"SVG", "XPM", "XCF"}) {
            if (std::strcmp(format, refused) == 0) {
                SDL_RWclose(src);
                detail::set_error(std::string(refused) + " images are not supported");
                return nullptr;
            }
        }
        if (std::strcmp(format, "GIF") == 0) {
            std::vector<uint8_t> bytes;
            if (!read_rest(src, bytes)) return nullptr;
            return detail::load_gif(bytes.data(), bytes.size());
        }
        const bool own = detail::may_need_own_reader(format, head.data(), n);
        if (own || detail::needs_image_check(format)) {
            // Looked at whole first; SDL_image then decodes the same bytes from memory.
            std::vector<uint8_t> bytes;
            if (!read_rest(src, bytes)) return nullptr;
            std::string reason;
            if (detail::needs_image_check(format) &&
                !detail::image_data_complete(format, bytes.data(), bytes.size(), reason)) {
                detail::set_error(reason);
                return nullptr;
            }
            Bitmap* read = nullptr;
            if (own && detail::load_with_own_reader(format, bytes.data(), bytes.size(), read))
                return read;
            SDL_RWops* copy = SDL_RWFromConstMem(bytes.data(), static_cast<int>(bytes.size()));
            if (!copy) {
                detail::set_error(SDL_GetError());
                return nullptr;
            }
            SDL_ClearError();
            return decode_surface(IMG_LoadTyped_RW(copy, 1, type), format);
        }
    }
    SDL_ClearError();
    return decode_surface(IMG_LoadTyped_RW(src, 1, type), format);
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
