// resource_internal.h: what the bitmap files share with the drawing and saving code.
#pragma once

#include "core/resource.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tv::detail {

// w*h*4 in 64 bits: false for a non-positive side or a size no buffer can hold.
bool pixel_buffer_size(int w, int h, uint64_t& bytes);

// Resizes v to n bytes (new bytes zero), reusing its capacity when it suffices. False, with v
// unchanged, when the allocation fails; never throws.
bool allocate_bytes(std::vector<uint8_t>& v, uint64_t n);

// Makes b's memory copy current (w*h*4 bytes) for a CPU read or write: downloads when the GPU
// copy is newer, and for the screen always. Returns at once when the copy is current.
bool ensure_ram_pixels(Bitmap* b);

// Creates b's texture when missing and uploads a newer memory copy: upload_bitmap without its
// checks on b.
bool sync_texture(Bitmap* b);

// Records that b's texture and framebuffer belong to the renderer open now.
void stamp_gpu_generation(Bitmap* b);
// Forgets b's texture and framebuffer when an earlier display made them (their objects died
// with that renderer); the memory copy, if any, becomes the content again. True when it did.
bool forget_stale_gpu_copy(Bitmap* b);

// Decodes an image file's bytes, already read, as load_bitmap decodes the file `path`: DDS by
// its extension, the extension as the hint for formats without a signature, and a failure
// naming the file (or `shown`, when given, for bytes that came from elsewhere).
Bitmap* load_bitmap_bytes(const uint8_t* data, uint64_t size, const std::string& path,
                          const std::string& shown = std::string());

// An image the loaders refuse: a side past max_image_side or RGBA pixels past max_image_bytes.
inline bool image_too_large(uint64_t w, uint64_t h) {
    return w > max_image_side || h > max_image_side || w * h * 4 > max_image_bytes;
}
inline std::string image_too_large_message(uint64_t w, uint64_t h) {
    return "Image is too large: " + std::to_string(w) + "x" + std::to_string(h);
}

// Whether SDL_image's reader of `format` (its own name: "TGA", "JPG", "TIF", "PCX") takes data
// that ends early or contradicts its header without a word; such data is checked first.
bool needs_image_check(const char* format);
// False, with the reason, for data of such a format that ends before its image does (a cut
// TGA, JPEG or TIFF) or whose header contradicts itself (a PCX line too short for its width).
bool image_data_complete(const char* format, const uint8_t* data, size_t size, std::string& reason);

// The first frame of the GIF in data, composed onto its logical screen (transparent where the
// frame does not reach or uses its transparent index); null with the reason on failure. The
// screen and the frame are checked against the caps before any pixel is decoded.
Bitmap* load_gif(const uint8_t* data, size_t size);

// The images SDL_image decodes to wrong pixels, each read by a reader of the library's own.
// Whether an image of SDL_image's `format`, its first n bytes in `head`, may be one of them.
bool may_need_own_reader(const char* format, const uint8_t* head, size_t n);
// True when the whole image in data is one of them, with the bitmap (null with the last error
// on failure) in `out`; false for SDL_image to decode.
bool load_with_own_reader(const char* format, const uint8_t* data, size_t size, Bitmap*& out);

// A PNG whose chunks are whole and end right after an IDAT, with no IEND: its image data may
// be whole, and libpng reads it where SDL_image would refuse it.
bool png_lacks_iend(const uint8_t* data, size_t size);
// A PNG SDL_image decodes wrongly (grey with a transparent grey value) or does not read (one
// without IEND), for load_png.
bool png_needs_libpng(const uint8_t* data, size_t size);
// The PNG in data decoded by libpng to 8-bit RGBA; null with the reason on failure.
Bitmap* load_png(const uint8_t* data, size_t size);

// The image of an icon file a viewer shows (the largest, then the deepest): a PNG image, an
// uncompressed 32-bit bitmap with alpha, or where there are several images another bitmap
// given to SDL_image alone. True with the bitmap (null with the last error on failure) in
// `out`, false for SDL_image to read the file.
bool load_icon(const uint8_t* data, size_t size, Bitmap*& out);

// A CMYK or YCCK JPEG, to opaque RGB as Pillow converts it; the same contract as load_icon.
bool load_cmyk_jpeg(const uint8_t* data, size_t size, Bitmap*& out);
// An 8-bit TIFF with unassociated alpha, its colours as stored; the same contract.
bool load_unassociated_tiff(const uint8_t* data, size_t size, Bitmap*& out);

// Whether a WebP's header marks an animation, which SDL_image does not decode.
bool webp_is_animated(const uint8_t* data, size_t size);
// The first frame of an animated WebP on its canvas; null with the reason on failure.
Bitmap* load_animated_webp(const uint8_t* data, size_t size);

// b is the screen record (kind 1).
inline bool is_screen(const Bitmap* b) { return b && b->kind == 1; }

// Test seam: allocations above this many bytes fail as if memory had run out (0: no limit).
void set_allocation_limit(uint64_t bytes);

}  // namespace tv::detail
