// display_targets.cpp: the screen bitmap, render targets, the stack of bound targets and the
// normal-map pass.
#include "core/display_internal.h"

#include "core/draw.h"
#include "core/draw.h"
#include "core/error_internal.h"
#include "core/renderer.h"
#include "core/resource_internal.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace tv {

Bitmap* screen = nullptr;

namespace {
std::vector<Bitmap*>& target_stack() {
    static std::vector<Bitmap*> stack;
    return stack;
}

bool normal_pass = false;

Bitmap* top() { return target_stack().empty() ? nullptr : target_stack().back(); }

bool is_destination(const Bitmap* b) {
    return b && (b == screen || detail::is_active_render_target(b));
}

// The clip rectangle is in pixels of one destination: binding or unbinding turns it off.
void disable_clip_rect() { clear_clip_rect(); }

void store_renderer_error(const std::string& error) {
    if (!error.empty()) detail::set_error(error);
}

// Steps shared by begin_render_target and begin_normal_pass: bring the pixels over, bind, push.
bool bind_and_push(Bitmap* b) {
    // A target of an earlier display has no framebuffer in this renderer: its ids are
    // forgotten at the first use, and its generation still tells where it came from.
    if (b) detail::forget_stale_gpu_copy(b);
    if (b && !b->framebuffer && b->gpu_generation >= 0 &&
        b->gpu_generation != detail::display_generation()) {
        detail::set_error(
            "Unable to bind the render target: the target belongs to a closed display");
        return false;
    }
    if (!b || !b->framebuffer) return false;
    if (!detail::require_display("Unable to bind the render target")) return false;
    if (b->pixels_dirty && !upload_bitmap(b)) return false;
    disable_clip_rect();
    detail::Renderer* r = detail::active_renderer();
    if (!r) return false;
    std::string error;
    if (!r->begin_render_target(b->framebuffer, b->w, b->h, error)) {
        store_renderer_error(error);
        return false;
    }
    detail::set_render_target_size(b->w, b->h);
    target_stack().push_back(b);
    b->gpu_dirty = 1;
    return true;
}

void clear_destination(float r, float g, float b, float a) {
    if (detail::Renderer* renderer = detail::active_renderer()) renderer->clear_frame(r, g, b, a);
}
}  // namespace

namespace detail {

Bitmap* initialise_screen(int w, int h) {
    delete screen;
    screen = nullptr;
    // The screen has no texture and no framebuffer: handle 0 is the back buffer.
    Bitmap* b = new (std::nothrow) Bitmap;
    if (!b) return nullptr;
    b->w = w;
    b->h = h;
    b->kind = 1;
    screen = b;
    return b;
}

Bitmap* resize_screen(int w, int h) {
    if (!screen) return initialise_screen(w, h);
    screen->w = w;
    screen->h = h;
    // A read-back of the old size is meaningless now; the storage is kept for the next one.
    screen->pixels.resize(0);
    screen->pixels_dirty = 0;
    return screen;
}

void destroy_screen() {
    delete screen;
    screen = nullptr;
}

bool is_active_render_target(const Bitmap* b) { return b && b == top(); }

bool on_render_target_stack(const Bitmap* b) {
    const std::vector<Bitmap*>& stack = target_stack();
    return b && std::find(stack.begin(), stack.end(), b) != stack.end();
}

bool normal_pass_active() { return normal_pass; }

void reset_render_targets() {
    target_stack().clear();
    normal_pass = false;
    set_render_target_size(0, 0);
}

}  // namespace detail

Bitmap* create_render_target(int w, int h) {
    if (w < 1 || h < 1) {
        detail::set_error("Render target dimensions must be positive");
        return nullptr;
    }
    if (!detail::require_display("Unable to create framebuffer for render target")) return nullptr;
    detail::Renderer* r = detail::active_renderer();
    if (w > r->max_texture_size() || h > r->max_texture_size()) {
        detail::set_error("Render target exceeds the maximum texture size of the graphics backend");
        return nullptr;
    }
    uint32_t texture = 0, framebuffer = 0;
    if (!r->create_render_target(w, h, texture, framebuffer)) {
        detail::set_error("Unable to create framebuffer for render target");
        return nullptr;
    }
    Bitmap* b = new (std::nothrow) Bitmap;
    if (!b) {
        r->destroy_render_target(texture, framebuffer);
        detail::set_error("Unable to allocate render target bitmap");
        return nullptr;
    }
    b->w = w;
    b->h = h;
    b->texture = texture;
    b->framebuffer = framebuffer;
    detail::stamp_gpu_generation(b);
    return b;
}

bool begin_render_target(Bitmap* b) { return bind_and_push(b); }

void end_render_target() {
    std::vector<Bitmap*>& stack = target_stack();
    if (stack.empty()) return;
    disable_clip_rect();
    Bitmap* popped = stack.back();
    stack.pop_back();
    // A CPU read while it was bound made the memory copy current, yet drawing went on into the
    // texture after it: the GPU copy is the newer one now.
    if (!popped->pixels_dirty) popped->gpu_dirty = 1;
    if (detail::Renderer* r = detail::active_renderer()) {
        std::string error;
        if (!r->end_render_target(error)) store_renderer_error(error);
    }
    if (Bitmap* t = top())
        detail::set_render_target_size(t->w, t->h);
    else
        detail::set_render_target_size(0, 0);
}

void clear_render_target(Colour c) {
    detail::Renderer* r = detail::active_renderer();
    if (!r) return;
    r->clear_frame(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f);
    if (Bitmap* t = top()) {
        t->pixels_dirty = 0;
        t->gpu_dirty = 1;
    }
}

void clear_to_colour(Bitmap* b, Colour c) {
    if (!b) return;
    if (is_destination(b)) {
        clear_destination(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f);
        return;
    }
    if (!detail::ensure_ram_pixels(b)) return;
    uint32_t word = 0;
    std::memcpy(&word, &c, sizeof word);
    for (size_t i = 0; i + 4 <= b->pixels.size(); i += 4) std::memcpy(&b->pixels[i], &word, 4);
    b->pixels_dirty = 1;
}

void set_blend_mode(BlendMode mode) {
    if (detail::Renderer* r = detail::active_renderer()) r->set_blend_mode(mode);
}

bool begin_normal_pass(Bitmap* target) {
    if (normal_pass || !bind_and_push(target)) return false;
    // The flat normal: straight out of the surface, alpha 0 where nothing was drawn.
    clear_destination(128 / 255.0f, 128 / 255.0f, 1.0f, 0.0f);
    target->pixels_dirty = 0;
    target->gpu_dirty = 1;
    normal_pass = true;
    return true;
}

void end_normal_pass() {
    if (!normal_pass) return;
    normal_pass = false;
    end_render_target();
}

}  // namespace tv
