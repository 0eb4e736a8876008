// resource_sync.cpp: keeping a bitmap's two copies in step, and single-pixel access.
#include "core/resource.h"

#include "core/display_internal.h"
#include "core/error_internal.h"
#include "core/gl2d.h"
#include "core/renderer.h"
#include "core/resource_internal.h"

#include <cstring>
#include <vector>

namespace tv {
namespace detail {

void stamp_gpu_generation(Bitmap* b) { b->gpu_generation = display_generation(); }

bool forget_stale_gpu_copy(Bitmap* b) {
    if (!b || (!b->texture && !b->framebuffer) || b->gpu_generation < 0 ||
        b->gpu_generation == display_generation())
        return false;
    b->texture = 0;
    b->framebuffer = 0;
    b->gpu_dirty = 0;
    if (!b->pixels.empty()) b->pixels_dirty = 1;
    return true;
}

bool sync_texture(Bitmap* b) {
    Renderer* r = active_renderer();
    forget_stale_gpu_copy(b);
    if (!b->texture) {
        if (!require_display("Unable to create the bitmap's texture")) return false;
        TextureDesc desc;
        desc.width = b->w;
        desc.height = b->h;
        desc.filter = b->filter == 1 ? TextureFilter::Linear : TextureFilter::Nearest;
        desc.render_target = false;
        desc.anisotropy = b->anisotropy;
        desc.mipmaps = b->mipmaps != 0;
        uint32_t id = 0;
        if (!r->create_texture(desc, id) || id == 0) return false;
        b->texture = id;
        stamp_gpu_generation(b);
        b->gpu_dirty = 0;
    }
    if (b->pixels_dirty && !b->pixels.empty()) {
        if (!require_display("Unable to upload the bitmap's pixels")) return false;
        if (!r->upload_texture(b->texture, b->w, b->h, b->pixels.data())) return false;
        b->pixels_dirty = 0;
        b->gpu_dirty = 0;
    }
    return true;
}

namespace {
// The screen as the program drew it, at the logical size: the back buffer has the window's
// size, over which the projection stretched the logical screen, so each logical pixel is the
// window pixel under its centre. The same rule on every backend, and exact at whole scales.
bool read_screen(Renderer* r, int w, int h, uint8_t* out) {
    int window_w = 0, window_h = 0;
    window_pixel_size(window_w, window_h);
    if (window_w <= 0 || window_h <= 0 || (window_w == w && window_h == h))
        return r->download_render_target(0, w, h, out);
    uint64_t n = 0;
    std::vector<uint8_t> window;
    if (!pixel_buffer_size(window_w, window_h, n) || !allocate_bytes(window, n)) return false;
    if (!r->download_render_target(0, window_w, window_h, window.data())) return false;
    for (int y = 0; y < h; ++y) {
        const int64_t wy = (2 * int64_t{y} + 1) * window_h / (2 * int64_t{h});
        const uint8_t* row = &window[static_cast<size_t>(wy) * static_cast<size_t>(window_w) * 4];
        uint8_t* dest = out + static_cast<size_t>(y) * static_cast<size_t>(w) * 4;
        for (int x = 0; x < w; ++x) {
            const int64_t wx = (2 * int64_t{x} + 1) * window_w / (2 * int64_t{w});
            std::memcpy(dest + static_cast<size_t>(x) * 4, row + static_cast<size_t>(wx) * 4, 4);
        }
    }
    return true;
}
}  // namespace

bool ensure_ram_pixels(Bitmap* b) {
    if (!b || b->w <= 0 || b->h <= 0) return false;
    if (b->compressed) {
        set_error("Block-compressed bitmaps have no CPU pixels");
        return false;
    }
    forget_stale_gpu_copy(b);
    // The bound target goes on receiving GPU drawing, so like the screen it is read afresh
    // (unless the CPU copy is the newer); its pop marks the GPU copy newer again. Memory
    // bitmaps, all a loader worker sees, never look at the main thread's stack.
    if (is_screen(b) || b->gpu_dirty ||
        (b->framebuffer && !b->pixels_dirty && is_active_render_target(b)))
        return download_bitmap(b);
    if (!b->pixels.empty()) return true;
    uint64_t n = 0;
    if (!pixel_buffer_size(b->w, b->h, n) || !allocate_bytes(b->pixels, n)) {
        set_error("Unable to allocate bitmap pixel buffer");
        return false;
    }
    // Without a texture, or with newer pixels (there are none: the copy was empty), the zeros
    // are the content; otherwise only the GPU holds it.
    if (!b->texture || b->pixels_dirty) return true;
    if (download_bitmap(b)) return true;
    // The zeros were never the image: keeping them would answer later reads with them.
    b->pixels.clear();
    return false;
}

}  // namespace detail

using namespace detail;

bool upload_bitmap(Bitmap* b) {
    if (!b || is_screen(b) || b->w <= 0 || b->h <= 0) return false;
    return sync_texture(b);
}

bool release_bitmap(Bitmap* b) { return upload_bitmap(b); }

bool download_bitmap(Bitmap* b) {
    if (!b || b->w <= 0 || b->h <= 0) return false;
    if (b->compressed) {
        set_error("Block-compressed bitmaps cannot be downloaded");
        return false;
    }
    // The objects of an earlier display are gone: there is nothing to read.
    if (forget_stale_gpu_copy(b)) return false;
    uint64_t n = 0;
    if (!pixel_buffer_size(b->w, b->h, n)) return false;
    // A valid memory copy survives a failed read: the renderer then writes into a fresh buffer.
    const bool keep = b->pixels.size() == n && !b->gpu_dirty;
    std::vector<uint8_t> fresh;
    std::vector<uint8_t>& dest = keep ? fresh : b->pixels;
    if (!allocate_bytes(dest, n)) {
        set_error("Unable to allocate bitmap pixel buffer");
        return false;
    }
    Renderer* r = active_renderer();
    bool ok = false;
    if (r) {
        if (is_screen(b))
            ok = read_screen(r, b->w, b->h, dest.data());
        else if (b->framebuffer)
            ok = r->download_render_target(b->framebuffer, b->w, b->h, dest.data());
        else if (b->texture)
            ok = r->download_texture(b->texture, b->w, b->h, dest.data());
    }
    if (!ok) {
        set_error(r ? "Unable to read the bitmap back from the graphics backend"
                    : "No active renderer is available to read the bitmap back");
        // Only the size goes: the storage stays for the next read-back.
        if (!keep) b->pixels.clear();
        return false;
    }
    if (keep) b->pixels.swap(fresh);
    b->pixels_dirty = 0;
    b->gpu_dirty = 0;
    return true;
}

bool acquire_bitmap(Bitmap* b) {
    if (is_screen(b)) return download_bitmap(b);
    return ensure_ram_pixels(b);
}

void putpixel(Bitmap* b, int x, int y, Colour c) {
    if (!b) return;
    if (is_screen(b) || is_active_render_target(b)) {
        // The destination's size: while a target is bound the screen stands for it.
        const int w = screen_width(), h = screen_height();
        if (x < 0 || y < 0 || x >= w || y >= h) return;
        gl2d_begin(w, h);
        Vertex2D v;
        v.x = static_cast<float>(x) + 0.5f;
        v.y = static_cast<float>(y) + 0.5f;
        v.r = c.r / 255.0f;
        v.g = c.g / 255.0f;
        v.b = c.b / 255.0f;
        v.a = c.a / 255.0f;
        gl2d_submit(PrimitiveType::Points, &v, 1, 0);
        return;
    }
    if (!ensure_ram_pixels(b) || x < 0 || y < 0 || x >= b->w || y >= b->h) return;
    uint8_t* p = &b->pixels[(static_cast<size_t>(y) * b->w + static_cast<size_t>(x)) * 4];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = c.a;
    b->pixels_dirty = 1;
}

Colour getpixel(Bitmap* b, int x, int y) {
    const Colour black(0, 0, 0, 255);
    if (!ensure_ram_pixels(b) || x < 0 || y < 0 || x >= b->w || y >= b->h) return black;
    const uint8_t* p = &b->pixels[(static_cast<size_t>(y) * b->w + static_cast<size_t>(x)) * 4];
    return Colour(p[0], p[1], p[2], p[3]);
}

}  // namespace tv
