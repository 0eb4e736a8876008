// resource.h: bitmaps, the library's one image type, and their life cycle.
#pragma once

#include "core/types.h"

#include <SDL.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tv {

class Archive;

// Up to two copies of one image: RGBA pixels in memory and a GPU texture; the flags say which
// copy is newer.
struct Bitmap {
    int w = 0;
    int h = 0;
    std::vector<uint8_t> pixels;  // empty, or exactly w*h*4 bytes, r g b a, top row first
    uint32_t texture = 0;
    uint32_t framebuffer = 0;      // render targets and 3D surface bitmaps only
    uint8_t pixels_dirty = 0;      // memory copy is newer
    uint8_t gpu_dirty = 0;         // GPU copy is newer
    int kind = 0;                  // 1 for the screen
    Bitmap* normal_map = nullptr;  // drawn instead during a normal pass; not owned
    uint8_t filter = 0;            // 1 linear, 0 nearest, when the texture is created
    float anisotropy = 1.0f;
    uint8_t mipmaps = 0;
    uint8_t compressed = 0;  // block-compressed texture, never a memory copy
    // Display generation the texture and framebuffer were made in (-1: not recorded); ids of
    // an earlier display are forgotten, never passed to the renderer open now.
    int gpu_generation = -1;
};

// Creation and destruction. Every bitmap made here is the caller's until destroy_bitmap.

// A memory bitmap of zeros; no GPU work until it is first drawn or uploaded.
Bitmap* create_bitmap(int w, int h);
// A texture of zeros without a memory copy.
Bitmap* create_video_bitmap(int w, int h);
// An independent copy of a region of the parent; what lies outside the parent stays zero.
Bitmap* create_sub_bitmap(Bitmap* parent, int x, int y, int w, int h);
// Images decoded by SDL2_image into memory bitmaps; null with SDL's text on failure. Every
// loader refuses an image wider or taller than max_image_side or whose RGBA pixels would take
// more than max_image_bytes ("Image is too large: <w>x<h>"), before converting or copying it,
// and refuses SVG and XPM ("XPM images are not supported"): their SDL_image readers are unsafe
// on untrusted data (out-of-bounds writes, null dereferences). GIF is decoded with giflib
// instead of SDL_image's reader (which corrupts the heap on crafted data): its first frame on
// its logical screen, transparent where the frame does not reach or has its transparent index.
constexpr int max_image_side = 16384;               // the largest texture side of the backends
constexpr uint64_t max_image_bytes = 256ull << 20;  // 256 MiB of RGBA, e.g. 8192 x 8192
Bitmap* load_bitmap(const std::string& path);
Bitmap* load_bitmap_from_memory(const unsigned char* data, unsigned long long size);
Bitmap* load_bitmap(const Archive& archive, const std::string& name);
// Always frees the surface.
Bitmap* load_bitmap_from_surface(SDL_Surface* surface);
// Releases the GPU objects and the memory; refused for a bitmap on the render-target stack;
// nothing for null or the screen.
void destroy_bitmap(Bitmap* b);

// The two copies.

// Makes the GPU copy current, creating the texture on first use.
bool upload_bitmap(Bitmap* b);
bool release_bitmap(Bitmap* b);
// Reads the GPU copy (the back buffer for the screen) into memory.
bool download_bitmap(Bitmap* b);
// Makes the memory copy current; the screen is read back on every call.
bool acquire_bitmap(Bitmap* b);

// Single pixels. On the screen or the bound target putpixel draws a point; elsewhere both work
// on the memory copy. getpixel gives opaque black outside the bitmap or on failure.
void putpixel(Bitmap* b, int x, int y, Colour c);
Colour getpixel(Bitmap* b, int x, int y);

// Writes b (the screen included, as it is now) as an uncompressed RGBA PNG file; ".png" is
// added to a path without an extension. The file appears whole or not at all: it is written
// beside the destination and renamed into place.
bool save_bitmap(Bitmap* bitmap, const std::string& path);

// Binds b's texture to a texture unit, uploading first; null unbinds the unit.
bool bind_texture(unsigned unit, Bitmap* b);
// Attaches a normal map drawn instead of b during a normal pass; null detaches. Destroying
// the normal map detaches it from every bitmap.
void set_normal_map(Bitmap* b, Bitmap* normal);

}  // namespace tv
