// resource.cpp: creating and destroying bitmaps, sub-bitmaps, normal maps and texture binding.
#include "core/resource.h"

#include "core/display_internal.h"
#include "core/draw.h"
#include "core/error_internal.h"
#include "core/gl2d.h"
#include "core/renderer.h"
#include "core/resource_internal.h"
#include "core/subsystems.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace tv {
namespace detail {
namespace {
uint64_t allocation_limit = 0;

// The bitmaps that have a normal map attached, in order of attachment; main thread only.
std::vector<Bitmap*>& normal_map_sources() {
    static std::vector<Bitmap*> sources;
    return sources;
}
}  // namespace

void set_allocation_limit(uint64_t bytes) { allocation_limit = bytes; }

bool pixel_buffer_size(int w, int h, uint64_t& bytes) {
    if (w <= 0 || h <= 0) return false;
    // At most (2^31 - 1)^2 * 4 < 2^64: the product cannot wrap.
    const uint64_t n = static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 4u;
    const uint64_t cap = std::min<uint64_t>(std::numeric_limits<size_t>::max(),
                                            std::numeric_limits<std::ptrdiff_t>::max());
    if (n > cap) return false;
    bytes = n;
    return true;
}

bool allocate_bytes(std::vector<uint8_t>& v, uint64_t n) {
    if (n > std::numeric_limits<size_t>::max()) return false;
    try {
        if (allocation_limit && n > allocation_limit && n > v.capacity()) throw std::bad_alloc();
        v.resize(static_cast<size_t>(n));
        return true;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return false;
}

}  // namespace detail

using namespace detail;

Bitmap* create_bitmap(int w, int h) {
    uint64_t n = 0;
    if (!pixel_buffer_size(w, h, n)) {
        set_error("Invalid bitmap dimensions or pixel buffer size");
        return nullptr;
    }
    Bitmap* b = new (std::nothrow) Bitmap;
    if (!b) {
        set_error("Unable to allocate bitmap");
        return nullptr;
    }
    b->w = w;
    b->h = h;
    if (!allocate_bytes(b->pixels, n)) {
        delete b;
        set_error("Unable to allocate bitmap pixel buffer");
        return nullptr;
    }
    b->pixels_dirty = 1;
    return b;
}

Bitmap* create_video_bitmap(int w, int h) {
    if (Renderer* r = active_renderer()) {
        if (std::max(w, h) > r->max_texture_size()) {
            set_error("Bitmap exceeds the maximum texture size of the graphics backend");
            return nullptr;
        }
    }
    Bitmap* b = create_bitmap(w, h);
    if (!b) return nullptr;
    if (!upload_bitmap(b)) {
        destroy_bitmap(b);
        return nullptr;
    }
    std::vector<uint8_t>().swap(b->pixels);
    b->pixels_dirty = 0;
    return b;
}

Bitmap* create_sub_bitmap(Bitmap* parent, int x, int y, int w, int h) {
    if (w <= 0 || h <= 0 || !parent || !ensure_ram_pixels(parent)) return nullptr;
    Bitmap* b = create_bitmap(w, h);
    if (!b) return nullptr;
    // The columns of the region that lie inside the parent, in 64 bits: x + w may pass INT_MAX.
    const int64_t x0 = std::max<int64_t>(x, 0);
    const int64_t x1 = std::min<int64_t>(int64_t{x} + w, parent->w);
    for (int j = 0; j < h && x0 < x1; ++j) {
        const int64_t sy = int64_t{y} + j;
        if (sy < 0 || sy >= parent->h) continue;
        const size_t src = (static_cast<size_t>(sy) * parent->w + static_cast<size_t>(x0)) * 4;
        const size_t dst = (static_cast<size_t>(j) * w + static_cast<size_t>(x0 - x)) * 4;
        std::memcpy(&b->pixels[dst], &parent->pixels[src], static_cast<size_t>(x1 - x0) * 4);
    }
    b->pixels_dirty = 1;
    return b;
}

void destroy_bitmap(Bitmap* b) {
    if (!b || is_screen(b)) return;
    // Loader workers only free memory: the lists and the renderer belong to the main thread.
    if (!on_loader_thread()) {
        if (on_render_target_stack(b)) {
            set_error("Cannot destroy a bitmap while it is an active render target");
            return;
        }
        // The cursor must not outlive its bitmap; clearing it shows the system cursor again.
        if (mouse_bitmap() == b) set_mouse_bitmap(nullptr, 0, 0);
        std::vector<Bitmap*>& sources = normal_map_sources();
        for (auto it = sources.begin(); it != sources.end();) {
            if (*it == b) {
                it = sources.erase(it);
            } else if ((*it)->normal_map == b) {
                (*it)->normal_map = nullptr;
                it = sources.erase(it);
            } else {
                ++it;
            }
        }
        // Ids of an earlier display could name objects of the renderer open now.
        detail::forget_stale_gpu_copy(b);
        if (Renderer* r = active_renderer()) {
            // Queued 2D vertices may still sample the texture.
            gl2d_flush();
            if (b->framebuffer)
                r->destroy_render_target(b->texture, b->framebuffer);
            else if (b->texture)
                r->destroy_texture(b->texture);
        }
    }
    delete b;
}

bool bind_texture(unsigned unit, Bitmap* b) {
    Renderer* r = active_renderer();
    if (!r) return false;
    if (!b) {
        r->bind_texture_unit(unit, 0);
        return true;
    }
    if (is_screen(b) || b->w < 1 || b->h < 1) return false;
    if (!sync_texture(b)) return false;
    r->bind_texture_unit(unit, b->texture);
    return true;
}

void set_normal_map(Bitmap* b, Bitmap* normal) {
    if (!b || normal == b) return;
    std::vector<Bitmap*>& sources = normal_map_sources();
    sources.erase(std::remove(sources.begin(), sources.end(), b), sources.end());
    b->normal_map = normal;
    if (normal) sources.push_back(b);
}

}  // namespace tv
