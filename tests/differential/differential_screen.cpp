// differential_screen.cpp: the `screen` kind: 2D drawn straight onto the screen of a window of an
// odd size, with or without a logical size (smaller, larger or of another aspect), clipped on the
// screen and in render targets, read back from the screen mid-program (getpixel, blits into
// memory bitmaps, flood_fill, save_bitmap, after a present) and across a window resize; its
// generator, replay and text.
//
// The window shows the logical screen stretched over it, and the screen reads back the window
// pixel under each logical pixel's centre. Edges and texel boundaries lie on whole logical pixels
// (or a triangle's sixteenth-pixel grid), so the window sizes are chosen with every read centre
// clear of whole logical pixels, triangles are kept clear of the read centres, points sit where a
// point's square does not reach a read centre's edge, and thin lines and thin outlines are drawn
// only where the window is the logical screen; otherwise the rules of the 2D kind hold.
#include "differential/differential_calls.h"

#include <torvak.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace tv::differential {

namespace {

// The calls of the 2D kind (Poke changes a memory bitmap, Bind picks the screen or a target),
// then the screen's own.
enum OpD { Get = op2_count, Grab, Flood, Save, Present, Resize, opd_count };

constexpr uint64_t screen_base = 0x5c4ee2b1ull;
constexpr int grab_w = 32, grab_h = 24;
constexpr int max_reads = 4;  // pixels per getpixel call

// Get: the pixels read, x then y.
template <class I> struct ReadsCall {
    I* xy;  // 2 * max_reads
};
template <class C> ReadsCall<ParamOf<C>> reads_of(C& c) { return {c.a}; }
// Grab: the corner of the rectangle grabbed; Flood: where the fill starts.
template <class I> struct AtCall { I &x, &y; };
template <class C> AtCall<ParamOf<C>> at_of(C& c) { return {c.a[0], c.a[1]}; }
// Resize: the window's new size.
template <class I> struct ResizeCall { I &w, &h; };
template <class C> ResizeCall<ParamOf<C>> resize_of(C& c) { return {c.a[0], c.a[1]}; }

// ---- where the read centres lie ----

// The window pixel read for logical pixel x of `logical` stretched over `window`.
int64_t read_pixel(int64_t x, int logical, int window) {
    return (2 * x + 1) * window / (2 * int64_t{logical});
}

// Every read centre at least 1/32 of a logical and of a window pixel from a whole logical pixel,
// where an edge or a texel boundary may lie.
bool axis_clear(int logical, int window) {
    for (int x = 0; x < logical; ++x) {
        const int64_t r =
            (2 * read_pixel(x, logical, window) + 1) * logical % (2 * int64_t{window});
        const int64_t d = std::min(r, 2 * int64_t{window} - r);
        if (16 * d < std::max(logical, window)) return false;
    }
    return true;
}

// A point at the centre of logical pixel x lights the window pixel its square lies mostly in,
// the one read for x, unless the square's edge is within 1/32 window pixel of a window centre.
bool point_clear(int x, int logical, int window) {
    const int64_t r = (2 * int64_t{x} + 1) * window % (2 * int64_t{logical});
    return 16 * std::min(r, 2 * int64_t{logical} - r) >= logical;
}

// The screen's logical size and every window it is shown in during the program.
struct Geometry {
    int logical_w = 0, logical_h = 0;  // 0: the window's size
    int windows[2][2] = {};
    int count = 1;
    int width(int k) const { return logical_w ? logical_w : windows[k][0]; }
    int height(int k) const { return logical_h ? logical_h : windows[k][1]; }
    bool scaled() const { return logical_w > 0; }
};

// Twice the signed area of (a, b, p).
double edge(double ax, double ay, double bx, double by, double px, double py) {
    return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
}

// No read centre of any window within 1/64 window pixel of an edge of the closed outline
// (corners in logical pixels).
bool outline_clear(const std::vector<double>& xs, const std::vector<double>& ys,
                   const Geometry& g) {
    const size_t n = xs.size();
    for (int k = 0; k < g.count; ++k) {
        const int lw = g.width(k), lh = g.height(k);
        const double sx = double(g.windows[k][0]) / lw, sy = double(g.windows[k][1]) / lh;
        const int minx = std::max(0, int(std::floor(*std::min_element(xs.begin(), xs.end()))) - 1);
        const int maxx = std::min(lw - 1, int(*std::max_element(xs.begin(), xs.end())) + 1);
        const int miny = std::max(0, int(std::floor(*std::min_element(ys.begin(), ys.end()))) - 1);
        const int maxy = std::min(lh - 1, int(*std::max_element(ys.begin(), ys.end())) + 1);
        for (size_t e = 0; e < n; ++e) {
            const double ax = xs[e] * sx, ay = ys[e] * sy;
            const double bx = xs[(e + 1) % n] * sx, by = ys[(e + 1) % n] * sy;
            const double length = std::hypot(bx - ax, by - ay);
            if (length == 0) continue;
            for (int y = miny; y <= maxy; ++y) {
                const double cy = double(read_pixel(y, lh, g.windows[k][1])) + 0.5;
                for (int x = minx; x <= maxx; ++x) {
                    const double cx = double(read_pixel(x, lw, g.windows[k][0])) + 0.5;
                    if (std::abs(edge(ax, ay, bx, by, cx, cy)) / length < 1.0 / 64.0) return false;
                }
            }
        }
    }
    return true;
}

// The triangle of corners in sixteenths of a logical pixel: not degenerate, edges clear.
bool triangle_clear(const int v[6], const Geometry& g) {
    if (edge(v[0], v[1], v[2], v[3], v[4], v[5]) == 0) return false;
    return outline_clear({v[0] / 16.0, v[2] / 16.0, v[4] / 16.0},
                         {v[1] / 16.0, v[3] / 16.0, v[5] / 16.0}, g);
}

// A filled circle is a fan of as many rim corners as its diameter, at least 16; its spokes are
// shared by triangles of one colour, so only the rim counts.
bool circle_clear(int cx, int cy, int r, const Geometry& g) {
    const int n = std::max(16, 2 * r);
    std::vector<double> xs, ys;
    for (int i = 0; i < n; ++i) {
        const float theta = float(i) * 6.28318530718f / float(n);
        xs.push_back(double(float(cx) + float(r) * std::cos(theta)));
        ys.push_back(double(float(cy) + float(r) * std::sin(theta)));
    }
    return outline_clear(xs, ys, g);
}

bool point_clear_everywhere(int x, int y, const Geometry& g) {
    for (int k = 0; k < g.count; ++k)
        if (!point_clear(x, g.width(k), g.windows[k][0]) ||
            !point_clear(y, g.height(k), g.windows[k][1]))
            return false;
    return true;
}

// An odd window side, or one of twice an odd number: never a multiple of 4.
int window_side(Rng& rng, int lo, int hi) {
    const int n = rng.range(lo, hi);
    if (rng.chance(30)) return (n / 4) * 4 + 2;
    return n | 1;
}

// A logical side for the window side: smaller (mode 0) or larger (1) than it, with every read
// centre clear; 0 when there is none.
int logical_side(Rng& rng, int window, int mode) {
    std::vector<int> fits;
    const int lo = mode == 0 ? window * 3 / 10 : window + window / 8;
    const int hi = mode == 0 ? window * 85 / 100 : std::min(window * 9 / 4, 640);
    for (int w = std::max(lo, 16); w <= hi; ++w)
        if (axis_clear(w, window)) fits.push_back(w);
    if (fits.empty()) return 0;
    return fits[size_t(rng.range(0, int(fits.size()) - 1))];
}

// A window side for the logical side other than `now`, with every read centre clear.
int resized_side(Rng& rng, int logical, int now) {
    std::vector<int> fits;
    for (int w = 121; w <= 481; ++w)
        if (w != now && (w % 4) != 0 && (!logical || axis_clear(logical, w))) fits.push_back(w);
    if (fits.empty()) return now;
    return fits[size_t(rng.range(0, int(fits.size()) - 1))];
}

}  // namespace

void generate_screen(Rng& rng, Program& p) {
    Geometry g;
    g.windows[0][0] = window_side(rng, 161, 399);
    g.windows[0][1] = window_side(rng, 121, 301);
    // No logical size, one smaller, one larger, or of another aspect (each side its own way).
    const int mode = rng.range(0, 3);
    if (mode > 0) {
        const int mx = mode == 3 ? rng.range(0, 1) : mode - 1;
        const int my = mode == 3 ? 1 - mx : mode - 1;
        g.logical_w = logical_side(rng, g.windows[0][0], mx);
        g.logical_h = logical_side(rng, g.windows[0][1], my);
        // A side that has no larger logical size takes a smaller one.
        if (!g.logical_w) g.logical_w = logical_side(rng, g.windows[0][0], 0);
        if (!g.logical_h) g.logical_h = logical_side(rng, g.windows[0][1], 0);
        if (!g.logical_w || !g.logical_h) g.logical_w = g.logical_h = 0;
    }
    int resize_at = -1;
    const int count = rng.range(6, 30);
    if (rng.chance(30)) {
        g.windows[1][0] = resized_side(rng, g.logical_w, g.windows[0][0]);
        g.windows[1][1] = resized_side(rng, g.logical_h, g.windows[0][1]);
        g.count = g.windows[1][0] != g.windows[0][0] || g.windows[1][1] != g.windows[0][1] ? 2 : 1;
        if (g.count == 2) resize_at = rng.range(1, count - 1);
    }
    p.display[0] = g.windows[0][0];
    p.display[1] = g.windows[0][1];
    p.display[2] = g.logical_w;
    p.display[3] = g.logical_h;
    int bound = 0;         // 0 the screen, 1 and 2 the targets
    int now = 0;           // the window shown
    bool clipped = false;  // a clip is set
    for (int i = 0; i < count; ++i) {
        Call c;
        if (i == resize_at) {
            c.op = Resize;
            resize_of(c).w = g.windows[1][0];
            resize_of(c).h = g.windows[1][1];
            random_colour_2d(rng, c, true);
            p.calls.push_back(c);
            now = 1;
            if (bound) clipped = false;
            bound = 0;
            continue;
        }
        // The current destination's size, and whether it is the window at one to one.
        const int w = bound ? target_w[bound - 1] : g.width(now);
        const int h = bound ? target_h[bound - 1] : g.height(now);
        const bool unscaled = !g.scaled();
        static const int weights[] = {3, 12, 4, 6, 8, 4, 4, 10, 4, 3, 4,
                                      4, 6,  2, 5, 4, 4, 3, 2,  2, 0};
        // Glyphs are filtered: on a stretched screen they are sampled between texels, where
        // the backends round a unit apart. Text there is left to the targets of the 2D kind.
        static const int stretched[] = {3, 12, 4, 6, 8, 4, 4, 10, 4, 3, 0,
                                        4, 6,  2, 5, 4, 4, 3, 2,  2, 0};
        const int op = pick_op(rng, g.scaled() ? stretched : weights, opd_count);
        c.op = op;
        if (generate_common_2d(rng, c, w, h, false)) {
            // Binding or unbinding a target ends the clip.
            if (op == Clip) clipped = true;
            if (op == NoClip || (op == Bind && bind_2d(c).target != bound)) clipped = false;
            if (op == Bind) bound = bind_2d(c).target;
            p.calls.push_back(c);
            continue;
        }
        switch (op) {
        case Line:
        case Outline: {
            // Thin ones only where the window is the logical screen, inside it and opaque (see
            // the 2D kind); thick ones of even widths, whose sides lie on whole pixels.
            const auto l = shape_2d(c);
            const bool thin = unscaled && !bound && rng.chance(50);
            l.thickness = thin ? 1 : 2 * rng.range(1, 3);
            const bool level = rng.chance(50);
            const int x = rng.range(0, w - 1), y = rng.range(0, h - 1);
            l.x1 = x;
            l.y1 = y;
            if (op == Outline) {
                l.x2 = x + rng.range(thin ? 0 : 8, 60);
                l.y2 = y + rng.range(thin ? 0 : 8, 50);
            } else {
                const int length = rng.range(thin ? 0 : 1, 80);
                l.x2 = level ? x + length : x;
                l.y2 = level ? y : y + length;
            }
            if (thin) {
                l.x2 = std::min(l.x2, w - 1);
                l.y2 = std::min(l.y2, h - 1);
            }
            random_colour_2d(rng, c, thin);
            break;
        }
        case Tri: {
            int* v = triangle_2d(c).corners;
            for (int tries = 0; tries < 100; ++tries) {
                const int cx = rng.range(0, w * 16), cy = rng.range(0, h * 16);
                for (int k = 0; k < 3; ++k) {
                    v[2 * k] = cx + rng.range(-600, 600);
                    v[2 * k + 1] = cy + rng.range(-500, 500);
                }
                // Into a target at one to one; the screen's read centres otherwise.
                Geometry one;
                one.windows[0][0] = w;
                one.windows[0][1] = h;
                if (triangle_clear(v, bound ? one : g)) break;
                v[0] = v[2] = v[4] = 0;  // degenerate: draws nothing
            }
            random_colour_2d(rng, c, false);
            break;
        }
        case Circle: {
            Geometry one;
            one.windows[0][0] = w;
            one.windows[0][1] = h;
            for (int tries = 0; tries < 50; ++tries) {
                const auto o = circle_2d(c);
                o.x = rng.range(0, w);
                o.y = rng.range(0, h);
                o.radius = rng.range(1, 30);
                if (circle_clear(o.x, o.y, o.radius, bound ? one : g)) break;
                o.radius = 0;  // a point: draws nothing
            }
            random_colour_2d(rng, c, false);
            break;
        }
        case Points: {
            // OpenGL's software rasteriser lets a point through a scissor whose edge lies
            // between the point and the centre it covers: no points on a stretched screen with
            // a clip.
            const auto pts = points_2d(c);
            int n = 0;
            for (int tries = 0; tries < 20 && n < max_points_2d && (bound || !clipped || unscaled);
                 ++tries) {
                const int x = rng.range(0, w - 1), y = rng.range(0, h - 1);
                if (!bound && !point_clear_everywhere(x, y, g)) continue;
                pts.xy[2 * n] = x;
                pts.xy[2 * n + 1] = y;
                ++n;
            }
            pts.count = n;
            pts.putpixel = rng.range(0, 1);
            random_colour_2d(rng, c, false);
            break;
        }
        case Sprite: {
            // Memory bitmaps 0 and 1, the targets 2 and 3, the grabbed bitmap 4, the snapshot 5.
            const auto sp = sprite_2d(c);
            sp.source = rng.range(0, 5);
            sp.x = rng.range(-16, w);
            sp.y = rng.range(-16, h);
            sp.variant = rng.range(0, sp.source == 5 ? 2 : 6);
            sp.turn = rng.range(0, 3);
            if (sp.source == 5) sp.x = sp.y = 0;
            random_colour_2d(rng, c, false);
            break;
        }
        case Get:
            for (int k = 0; k < max_reads; ++k) {
                reads_of(c).xy[2 * k] = rng.range(-2, g.width(now) + 1);
                reads_of(c).xy[2 * k + 1] = rng.range(-2, g.height(now) + 1);
            }
            break;
        case Grab:
            at_of(c).x = rng.range(-8, g.width(now) - grab_w + 8);
            at_of(c).y = rng.range(-8, g.height(now) - grab_h + 8);
            break;
        case Flood:
            at_of(c).x = rng.range(0, g.width(now) - 1);
            at_of(c).y = rng.range(0, g.height(now) - 1);
            random_colour_2d(rng, c, false);
            break;
        case Present:
            random_colour_2d(rng, c, true);
            if (bound) clipped = false;
            bound = 0;
            break;
        default:
            break;
        }
        p.calls.push_back(c);
    }
    if (bound) {
        Call back;
        back.op = Bind;
        p.calls.push_back(back);
    }
    p.calls.push_back(last_rect(rng, g.width(now), g.height(now)));
}

namespace {

// A memory bitmap with the pixels the program has in b's memory copy now, read again from
// nothing: a flood fill's result lives only there.
Bitmap* copy_of(const Bitmap* b) {
    Bitmap* copy = create_bitmap(b->w, b->h);
    if (!copy) return nullptr;
    if (b->pixels.size() == copy->pixels.size()) copy->pixels = b->pixels;
    copy->pixels_dirty = 1;
    return copy;
}

// As a program sees it: the window is resized and the event that says so comes once the X
// server has done it; the frame after it is drawn at the new size.
bool resize_window(int w, int h, std::string& error) {
    SDL_SetWindowSize(get_window(), w, h);
    const uint32_t deadline = SDL_GetTicks() + 5000;
    Event ev;
    while (SDL_GetTicks() < deadline) {
        if (!poll_event(&ev)) {
            SDL_Delay(5);
            continue;
        }
        if (ev.type() == EventWindowResized && ev.window_width() == w && ev.window_height() == h) {
            display_handle_event(ev);
            show_video_bitmap();
            return true;
        }
    }
    error = "no resize event for " + std::to_string(w) + " x " + std::to_string(h);
    return false;
}

std::string saved_path() {
    return (std::filesystem::temp_directory_path() /
            ("torvak-differential-screen-" + std::to_string(getpid()) + ".png"))
        .string();
}

}  // namespace

bool replay_screen(const Program& p, test::Image& picture, std::string& error) {
    if (!set_gfx_mode(1, p.display[0], p.display[1], p.display[2], p.display[3])) {
        error = "set_gfx_mode: " + last_error();
        return false;
    }
    Rng setup(p.seed, screen_base);
    Owned owned;
    Bitmap* sources[6] = {};
    Colour base;
    if (!make_2d_sources(setup, owned, false, sources, base, sources + 2, error)) return false;
    sources[4] = owned.keep(create_bitmap(grab_w, grab_h));
    if (!sources[4]) {
        error = "create_bitmap: " + last_error();
        return false;
    }
    set_blend_mode(BlendMode::Alpha);
    clear_clip_rect();
    clear_to_colour(screen, base);
    std::vector<Colour> reads;
    int bound = 0;
    BlendMode blend = BlendMode::Alpha;
    auto unbind = [&] {
        if (bound) end_render_target();
        bound = 0;
    };
    // Takes b's memory copy as the snapshot, the bitmap a sprite may draw again.
    auto snapshot = [&](const Bitmap* b) {
        if (sources[5]) owned.drop(sources[5]);
        sources[5] = owned.keep(copy_of(b));
    };
    TTF_Font* font = get_default_monospace_font();
    for (const Call& c : p.calls) {
        const Colour col = colour_of(c);
        if (c.op < op2_count && c.op != Bind) {
            // Never a target into itself.
            Bitmap* const from[6] = {sources[0],
                                     sources[1],
                                     bound == 1 ? nullptr : sources[2],
                                     bound == 2 ? nullptr : sources[3],
                                     sources[4],
                                     sources[5]};
            draw_2d(c, screen, from, blend, font);
            continue;
        }
        switch (c.op) {
        case Bind: {
            const int target = bind_2d(c).target;
            if (target == bound) break;
            unbind();
            if (target && !begin_render_target(sources[1 + target])) {
                error = "begin_render_target: " + last_error();
                return false;
            }
            bound = target;
            break;
        }
        case Get:
            for (int k = 0; k < max_reads; ++k)
                reads.push_back(getpixel(screen, reads_of(c).xy[2 * k], reads_of(c).xy[2 * k + 1]));
            break;
        case Grab:
            blit(screen, sources[4], at_of(c).x, at_of(c).y, 0, 0, grab_w, grab_h);
            break;
        case Flood:
            // The fill changes the screen's memory copy, not the window.
            flood_fill(screen, at_of(c).x, at_of(c).y, col);
            snapshot(screen);
            break;
        case Save: {
            const std::string path = saved_path();
            if (!save_bitmap(screen, path)) {
                error = "save_bitmap(screen): " + last_error();
                return false;
            }
            Bitmap* loaded = load_bitmap(path);
            std::remove(path.c_str());
            if (!loaded) {
                error = "load_bitmap: " + last_error();
                return false;
            }
            snapshot(loaded);
            destroy_bitmap(loaded);
            break;
        }
        case Present:
            // Read between frames: the frame shown; the next one starts cleared.
            unbind();
            show_video_bitmap();
            if (!acquire_bitmap(screen)) {
                error = "acquire_bitmap(screen) after the present: " + last_error();
                return false;
            }
            snapshot(screen);
            clear_to_colour(screen, col);
            break;
        case Resize:
            unbind();
            if (!resize_window(resize_of(c).w, resize_of(c).h, error)) return false;
            clear_to_colour(screen, col);
            break;
        default:
            break;
        }
    }
    unbind();
    set_blend_mode(BlendMode::Alpha);
    clear_clip_rect();
    if (!acquire_bitmap(screen)) {
        error = "acquire_bitmap(screen): " + last_error();
        return false;
    }
    // The screen, the snapshot beneath it, then the grabbed bitmap, the targets and the pixels
    // read.
    const Bitmap* snap = sources[5];
    const int reads_w = 64, reads_h = int(reads.size() + reads_w - 1) / reads_w;
    const int strip_w = grab_w + target_w[0] + target_w[1] + reads_w;
    const int strip_h = std::max({grab_h, target_h[0], target_h[1], reads_h});
    const int snap_h = snap ? snap->h : 0;
    picture = test::Image(std::max({screen->w, snap ? snap->w : 0, strip_w}),
                          screen->h + snap_h + strip_h, Colour(0, 0, 0, 0));
    copy_into(screen, picture, 0, 0);
    copy_into(snap, picture, 0, screen->h);
    int x = 0;
    const int y = screen->h + snap_h;
    copy_into(sources[4], picture, x, y);
    x += grab_w;
    for (int k = 0; k < 2; ++k) {
        if (!acquire_bitmap(sources[2 + k])) {
            error = "acquire_bitmap: " + last_error();
            return false;
        }
        copy_into(sources[2 + k], picture, x, y);
        x += target_w[k];
    }
    for (size_t i = 0; i < reads.size(); ++i)
        picture.set(x + int(i) % reads_w, y + int(i) / reads_w, reads[i]);
    return true;
}

std::string describe_screen(const Call& c) {
    if (c.op < op2_count && c.op != Bind) return describe_2d(c, "screen");
    std::ostringstream o;
    const std::string col = colour_text(c);
    switch (c.op) {
    case Bind: {
        const int target = bind_2d(c).target;
        o << (target ? "begin_render_target(target " + std::to_string(target - 1) + ")"
                     : std::string("end_render_target()"));
        break;
    }
    case Get:
        o << "getpixel(screen) at";
        for (int k = 0; k < max_reads; ++k)
            o << " (" << reads_of(c).xy[2 * k] << ", " << reads_of(c).xy[2 * k + 1] << ")";
        break;
    case Grab:
        o << "blit(screen, grabbed, " << at_of(c).x << ", " << at_of(c).y << ", 0, 0, " << grab_w
          << ", " << grab_h << ")";
        break;
    case Flood:
        o << "flood_fill(screen, " << at_of(c).x << ", " << at_of(c).y << ", " << col
          << "), its memory copy kept as the snapshot";
        break;
    case Save:
        o << "save_bitmap(screen), loaded again as the snapshot";
        break;
    case Present:
        o << "show_video_bitmap(), the screen read as the snapshot, clear_to_colour(screen, " << col
          << ")";
        break;
    case Resize:
        o << "window resized to " << resize_of(c).w << " x " << resize_of(c).h
          << ", shown, clear_to_colour(screen, " << col << ")";
        break;
    default:
        o << "?";
        break;
    }
    return o.str();
}

}  // namespace tv::differential
