// draw_clip.cpp: the 2D clip rectangle, kept here and sent to the renderer.
#include "core/draw.h"

#include "core/display_internal.h"
#include "core/renderer.h"

#include <algorithm>

namespace tv {
namespace {
bool clip_active = false;
int clip_x = 0, clip_y = 0, clip_w = 0, clip_h = 0;  // width and height never negative

void send_clip(bool enabled) {
    detail::Renderer* r = detail::active_renderer();
    // A renderer without clipping keeps the interface's empty default: nothing to tell it.
    if (!detail::renderer_overrides(r, detail::RendererOp::set_clip_rect_2d)) return;
    detail::ClipRect2D rect;
    rect.enabled = enabled;
    rect.x = static_cast<float>(clip_x);
    rect.y = static_cast<float>(clip_y);
    rect.width = static_cast<float>(clip_w);
    rect.height = static_cast<float>(clip_h);
    r->set_clip_rect_2d(rect);
}
}  // namespace

void set_clip_rect(int x, int y, int w, int h) {
    clip_x = x;
    clip_y = y;
    clip_w = std::max(w, 0);
    clip_h = std::max(h, 0);
    clip_active = true;
    send_clip(true);
}

void clear_clip_rect() {
    if (!clip_active) return;
    clip_active = false;
    send_clip(false);
}

bool get_clip_rect(int* x, int* y, int* w, int* h) {
    if (x) *x = clip_x;
    if (y) *y = clip_y;
    if (w) *w = clip_w;
    if (h) *h = clip_h;
    return clip_active;
}

}  // namespace tv
