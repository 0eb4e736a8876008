// resource_formats.h: the image formats the loader tells apart, one row each, and what each
// format's own file (resource_<format>.cpp) gives its row.
#pragma once

#include "core/resource_internal.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct SDL_RWops;

namespace tv::detail {

// What the loader does with one format before (or instead of) SDL_image. Every step may be
// missing; the loader takes them in the order of the fields.
struct ImageFormat {
    const char* name;  // SDL_image's own name ("JPG", "TIF"), its type hint and in messages
    // SDL_image's signature test, which leaves the stream where it was; null for a format
    // without a signature, chosen by its type alone (TGA).
    int (*is)(SDL_RWops* src);
    // Refused outright: "<name> images are not supported". For the formats whose SDL_image
    // readers are unsafe on untrusted data.
    bool refused;
    // The size the header declares, read from the first bytes (up to 64 KiB), for the formats
    // whose readers allocate the whole image from it before reading any pixel data. False
    // when the bytes show none.
    bool (*declared_size)(const uint8_t* p, size_t n, uint64_t& w, uint64_t& h);
    // Decodes every file of the format in place of SDL_image (GIF, whose SDL_image reader
    // corrupts the heap on crafted image data); null with the last error on failure.
    Bitmap* (*reader)(const uint8_t* data, size_t size);
    // False, with the reason, for data SDL_image's reader would take without a word though it
    // ends before its image does or its header contradicts itself.
    bool (*complete)(const uint8_t* p, size_t n, std::string& reason);
    // For the images SDL_image decodes to wrong pixels: whether the file, its first n bytes in
    // head, may be one (null: any file of the format may be) ...
    bool (*may_need_own)(const uint8_t* head, size_t n);
    // ... and, given the whole file, true when it is one, with the bitmap (null with the last
    // error on failure) in out; false for SDL_image to decode.
    bool (*own_reader)(const uint8_t* data, size_t size, Bitmap*& out);
};

// The format SDL_image will decode a stream as: the first of its formats, in its own order,
// whose signature claims the stream (a stream typed TGA is TGA). Null for none of them.
const ImageFormat* image_format_of(SDL_RWops* src, const char* type);

// "The <format> image data ends early", in reason; false.
bool image_ends_early(const char* format, std::string& reason);

// ---- each format's file ----

bool png_size(const uint8_t* p, size_t n, uint64_t& w, uint64_t& h);
bool png_complete(const uint8_t* p, size_t n, std::string& reason);
bool png_may_need_own(const uint8_t* head, size_t n);
bool png_own_reader(const uint8_t* data, size_t size, Bitmap*& out);

bool jpeg_size(const uint8_t* p, size_t n, uint64_t& w, uint64_t& h);
bool jpeg_complete(const uint8_t* p, size_t n, std::string& reason);
// A CMYK or YCCK JPEG, to opaque RGB as Pillow converts it.
bool load_cmyk_jpeg(const uint8_t* data, size_t size, Bitmap*& out);

bool tiff_complete(const uint8_t* p, size_t n, std::string& reason);
// An 8-bit TIFF with unassociated alpha, its colours as stored.
bool load_unassociated_tiff(const uint8_t* data, size_t size, Bitmap*& out);

bool gif_size(const uint8_t* p, size_t n, uint64_t& w, uint64_t& h);

// ICO and CUR: the image a viewer shows (the largest, then the deepest): a PNG image, an
// uncompressed 32-bit bitmap with alpha, or where there are several images another bitmap
// given to SDL_image alone.
bool icon_size(const uint8_t* p, size_t n, uint64_t& w, uint64_t& h);
bool load_icon(const uint8_t* data, size_t size, Bitmap*& out);

// WebP: SDL_image does not decode an animation; its first frame is read here.
bool webp_size(const uint8_t* p, size_t n, uint64_t& w, uint64_t& h);
bool webp_is_animated(const uint8_t* data, size_t size);
bool webp_own_reader(const uint8_t* data, size_t size, Bitmap*& out);

bool tga_size(const uint8_t* p, size_t n, uint64_t& w, uint64_t& h);
bool tga_complete(const uint8_t* p, size_t n, std::string& reason);

bool pcx_size(const uint8_t* p, size_t n, uint64_t& w, uint64_t& h);
bool pcx_consistent(const uint8_t* p, size_t n, std::string& reason);

}  // namespace tv::detail
