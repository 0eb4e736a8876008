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

// The first frame of the GIF in data, composed onto its logical screen (transparent where the
// frame does not reach or uses its transparent index); null with the reason on failure. The
// screen and the frame are checked against the caps before any pixel is decoded.
Bitmap* load_gif(const uint8_t* data, size_t size);

// The PNG in data decoded by libpng to 8-bit RGBA; null with the reason on failure.
Bitmap* load_png(const uint8_t* data, size_t size);

// b is the screen record (kind 1).
inline bool is_screen(const Bitmap* b) { return b && b->kind == 1; }

// Test seam: allocations above this many bytes fail as if memory had run out (0: no limit).
void set_allocation_limit(uint64_t bytes);

}  // namespace tv::detail
