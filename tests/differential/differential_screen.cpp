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
#include "differential/differential.h"

#include <torvak.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace tv::differential {

namespace {

enum OpD {
    DClear,
    DRect,
    DLine,
    DOutline,
    DTri,
    DCircle,
    DPoints,
    DSprite,
    DBlit,
    DText,
    DBlend,
    DClip,
    DNoClip,
    DBind,
    DGet,
    DGrab,
    DFlood,
    DSave,
    DPresent,
    DResize,
    opd_count
};

constexpr uint64_t screen_base = 0x5c4ee2b1ull;
constexpr int target_w[2] = {48, 64}, target_h[2] = {40, 32};
constexpr int sprite_w[2] = {16, 12}, sprite_h[2] = {16, 8};
constexpr int grab_w = 32, grab_h = 24;
constexpr int max_reads = 4;  // pixels per getpixel call

const char* const texts[] = {"Torvak", "ABC xyz 123", "caf\xc3\xa9", "Hi!"};

Colour colour_of(const Call& c) { return Colour(c.c[0], c.c[1], c.c[2], c.c[3]); }

void random_colour(Rng& rng, Call& call, bool opaque) {
    int a = 255;
    if (!opaque) {
        const int pick = rng.range(0, 9);
        a = pick < 5 ? 255 : pick < 7 ? 128 : pick < 8 ? 0 : rng.range(1, 254);
    }
    call.c[0] = uint8_t(rng.range(0, 255));
    call.c[1] = uint8_t(rng.range(0, 255));
    call.c[2] = uint8_t(rng.range(0, 255));
    call.c[3] = uint8_t(a);
}

// ---- where the read centres lie ----

// The window pixel read for logical pixel x of `logical` stretched over `window`.
int64_t read_pixel(int64_t x, int logical, int window) {
    return (2 * x + 1) * window / (2 * int64_t{logical});
}

// Every read centre at least 1/32 of a logical and of a window pixel from a whole logical pixel,
// where an edge or a texel boundary may lie.
bool axis_clear(int logical, int window) {
    for (int x = 0; x < logical; ++x) {
        const int64_t r = (2 * read_pixel(x, logical, window) + 1) * logical % (2 * int64_t{window});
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

// No read centre of any window within 1/64 window pixel of an edge of the triangle (corners in
// sixteenths of a logical pixel), and not degenerate.
bool triangle_clear(const int v[6], const Geometry& g) {
    if (edge(v[0], v[1], v[2], v[3], v[4], v[5]) == 0) return false;
    for (int k = 0; k < g.count; ++k) {
        const int lw = g.width(k), lh = g.height(k);
        const double sx = double(g.windows[k][0]) / (16.0 * lw);
        const double sy = double(g.windows[k][1]) / (16.0 * lh);
        const int minx = std::max(0, std::min({v[0], v[2], v[4]}) / 16 - 1);
        const int maxx = std::min(lw - 1, std::max({v[0], v[2], v[4]}) / 16 + 1);
        const int miny = std::max(0, std::min({v[1], v[3], v[5]}) / 16 - 1);
        const int maxy = std::min(lh - 1, std::max({v[1], v[3], v[5]}) / 16 + 1);
        for (int e = 0; e < 3; ++e) {
            const double ax = v[2 * e] * sx, ay = v[2 * e + 1] * sy;
            const double bx = v[(2 * e + 2) % 6] * sx, by = v[(2 * e + 3) % 6] * sy;
            const double length = std::hypot(bx - ax, by - ay);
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
    int bound = 0;  // 0 the screen, 1 and 2 the targets
    int now = 0;    // the window shown
    for (int i = 0; i < count; ++i) {
        Call c;
        if (i == resize_at) {
            c.op = DResize;
            c.a[0] = g.windows[1][0];
            c.a[1] = g.windows[1][1];
            random_colour(rng, c, true);
            p.calls.push_back(c);
            now = 1;
            bound = 0;
            continue;
        }
        // The current destination's size, and whether it is the window at one to one.
        const int w = bound ? target_w[bound - 1] : g.width(now);
        const int h = bound ? target_h[bound - 1] : g.height(now);
        const bool unscaled = !g.scaled();
        static const int weights[] = {3, 12, 6, 4, 8, 4, 4, 10, 4, 4, 4, 6, 2, 5, 4, 4, 3, 2, 2, 0};
        int total = 0;
        for (int k = 0; k < opd_count; ++k) total += weights[k];
        int pick = rng.range(0, total - 1), op = 0;
        while (pick >= weights[op]) pick -= weights[op++];
        c.op = op;
        switch (op) {
        case DClear:
            random_colour(rng, c, false);
            break;
        case DRect: {
            const int x1 = rng.range(-8, w), y1 = rng.range(-8, h);
            c.a[0] = x1;
            c.a[1] = y1;
            c.a[2] = x1 + rng.range(1, 90);
            c.a[3] = y1 + rng.range(1, 70);
            random_colour(rng, c, false);
            break;
        }
        case DLine:
        case DOutline: {
            // Thin ones only where the window is the logical screen, inside it and opaque (see
            // the 2D kind); thick ones of even widths, whose sides lie on whole pixels.
            const bool thin = unscaled && !bound && rng.chance(50);
            c.a[4] = thin ? 1 : 2 * rng.range(1, 3);
            const bool level = rng.chance(50);
            const int x = rng.range(0, w - 1), y = rng.range(0, h - 1);
            c.a[0] = x;
            c.a[1] = y;
            if (op == DOutline) {
                c.a[2] = x + rng.range(thin ? 0 : 8, 60);
                c.a[3] = y + rng.range(thin ? 0 : 8, 50);
                if (thin) {
                    c.a[2] = std::min(c.a[2], w - 1);
                    c.a[3] = std::min(c.a[3], h - 1);
                }
            } else {
                const int length = rng.range(thin ? 0 : 1, 80);
                c.a[2] = level ? x + length : x;
                c.a[3] = level ? y : y + length;
                if (thin) {
                    c.a[2] = std::min(c.a[2], w - 1);
                    c.a[3] = std::min(c.a[3], h - 1);
                }
            }
            random_colour(rng, c, thin);
            break;
        }
        case DTri: {
            for (int tries = 0; tries < 100; ++tries) {
                const int cx = rng.range(0, w * 16), cy = rng.range(0, h * 16);
                for (int k = 0; k < 3; ++k) {
                    c.a[2 * k] = cx + rng.range(-600, 600);
                    c.a[2 * k + 1] = cy + rng.range(-500, 500);
                }
                // Into a target at one to one; the screen's read centres otherwise.
                Geometry one;
                one.windows[0][0] = w;
                one.windows[0][1] = h;
                if (triangle_clear(c.a, bound ? one : g)) break;
                c.a[0] = c.a[2] = c.a[4] = 0;  // degenerate: draws nothing
            }
            random_colour(rng, c, false);
            break;
        }
        case DCircle:
            c.a[0] = rng.range(0, w);
            c.a[1] = rng.range(0, h);
            c.a[2] = rng.range(1, 30);
            random_colour(rng, c, false);
            break;
        case DPoints: {
            int n = 0;
            for (int tries = 0; tries < 20 && n < 5; ++tries) {
                const int x = rng.range(0, w - 1), y = rng.range(0, h - 1);
                if (!bound && !point_clear_everywhere(x, y, g)) continue;
                c.a[1 + 2 * n] = x;
                c.a[2 + 2 * n] = y;
                ++n;
            }
            c.a[0] = n;
            c.a[11] = rng.range(0, 1);  // 1: putpixel, 0: draw_points
            random_colour(rng, c, false);
            break;
        }
        case DSprite:
            // Memory bitmaps 0 and 1, the targets 2 and 3, the grabbed bitmap 4, the snapshot 5.
            c.a[0] = rng.range(0, 5);
            c.a[1] = rng.range(-16, w);
            c.a[2] = rng.range(-16, h);
            c.a[3] = rng.range(0, c.a[0] == 5 ? 2 : 5);
            c.a[4] = rng.range(0, 3);
            if (c.a[0] == 5) c.a[1] = c.a[2] = 0;
            random_colour(rng, c, false);
            break;
        case DBlit:
            c.a[0] = rng.range(0, 1);
            c.a[1] = rng.range(-4, 12);
            c.a[2] = rng.range(-4, 10);
            c.a[3] = rng.range(-16, w);
            c.a[4] = rng.range(-16, h);
            c.a[5] = rng.range(1, 20);
            c.a[6] = rng.range(1, 20);
            c.a[7] = rng.range(0, 1);  // masked
            break;
        case DText:
            c.a[0] = rng.range(-10, w - 20);
            c.a[1] = rng.range(-8, h - 8);
            c.text = texts[rng.range(0, int(sizeof texts / sizeof texts[0]) - 1)];
            random_colour(rng, c, true);
            break;
        case DBlend:
            c.a[0] = rng.range(0, 4);
            break;
        case DClip:
            c.a[0] = rng.range(-10, w - 10);
            c.a[1] = rng.range(-10, h - 10);
            c.a[2] = rng.range(0, w);
            c.a[3] = rng.range(0, h);
            break;
        case DBind:
            c.a[0] = rng.range(0, 2);
            bound = c.a[0];
            break;
        case DGet:
            for (int k = 0; k < max_reads; ++k) {
                c.a[2 * k] = rng.range(-2, g.width(now) + 1);
                c.a[2 * k + 1] = rng.range(-2, g.height(now) + 1);
            }
            break;
        case DGrab:
            c.a[0] = rng.range(-8, g.width(now) - grab_w + 8);
            c.a[1] = rng.range(-8, g.height(now) - grab_h + 8);
            break;
        case DFlood:
            c.a[0] = rng.range(0, g.width(now) - 1);
            c.a[1] = rng.range(0, g.height(now) - 1);
            random_colour(rng, c, false);
            break;
        case DPresent:
            random_colour(rng, c, true);
            bound = 0;
            break;
        default:
            break;
        }
        p.calls.push_back(c);
    }
    // A last small opaque rectangle on the screen, so a program ending in a clear still shows
    // more than one colour.
    Call last;
    last.op = DRect;
    last.a[0] = rng.range(0, g.width(now) - 9);
    last.a[1] = rng.range(0, g.height(now) - 9);
    last.a[2] = last.a[0] + rng.range(1, 8);
    last.a[3] = last.a[1] + rng.range(1, 8);
    random_colour(rng, last, true);
    if (bound) {
        Call back;
        back.op = DBind;
        p.calls.push_back(back);
    }
    p.calls.push_back(last);
}

namespace {

struct Owned {
    std::vector<Bitmap*> bitmaps;
    ~Owned() {
        for (Bitmap* b : bitmaps) destroy_bitmap(b);
    }
    Bitmap* keep(Bitmap* b) {
        if (b) bitmaps.push_back(b);
        return b;
    }
    void drop(Bitmap* b) {
        bitmaps.erase(std::remove(bitmaps.begin(), bitmaps.end(), b), bitmaps.end());
        destroy_bitmap(b);
    }
};

// A memory bitmap with the pixels the program has in b's memory copy now, read again from
// nothing: a flood fill's result lives only there.
Bitmap* copy_of(const Bitmap* b) {
    Bitmap* copy = create_bitmap(b->w, b->h);
    if (!copy) return nullptr;
    if (b->pixels.size() == copy->pixels.size()) copy->pixels = b->pixels;
    copy->pixels_dirty = 1;
    return copy;
}

void copy_into(const Bitmap* b, test::Image& picture, int x0, int y0) {
    if (!b || b->pixels.size() != size_t(b->w) * size_t(b->h) * 4) return;
    for (int y = 0; y < b->h; ++y)
        for (int x = 0; x < b->w; ++x) {
            const uint8_t* p = b->pixels.data() + (size_t(y) * size_t(b->w) + size_t(x)) * 4;
            if (x0 + x < picture.width && y0 + y < picture.height)
                picture.set(x0 + x, y0 + y, Colour(p[0], p[1], p[2], p[3]));
        }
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
        if (ev.type() == EventWindowResized && ev.window_width() == w &&
            ev.window_height() == h) {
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
    for (int k = 0; k < 2; ++k) {
        sources[k] = owned.keep(create_bitmap(sprite_w[k], sprite_h[k]));
        if (!sources[k]) {
            error = "create_bitmap: " + last_error();
            return false;
        }
        for (int y = 0; y < sprite_h[k]; ++y)
            for (int x = 0; x < sprite_w[k]; ++x) {
                const int pick = setup.range(0, 9);
                const int a = pick < 6 ? 255 : pick < 8 ? 0 : setup.range(1, 254);
                putpixel(sources[k], x, y,
                         Colour(uint8_t(setup.range(0, 255)), uint8_t(setup.range(0, 255)),
                                uint8_t(setup.range(0, 255)), uint8_t(a)));
            }
    }
    for (int k = 0; k < 2; ++k) {
        sources[2 + k] = owned.keep(create_render_target(target_w[k], target_h[k]));
        if (!sources[2 + k] || !begin_render_target(sources[2 + k])) {
            error = "render target: " + last_error();
            return false;
        }
        clear_render_target(Colour(uint8_t(setup.range(0, 255)), uint8_t(setup.range(0, 255)),
                                   uint8_t(setup.range(0, 255)),
                                   uint8_t(setup.range(0, 1) ? 255 : setup.range(0, 255))));
        end_render_target();
    }
    sources[4] = owned.keep(create_bitmap(grab_w, grab_h));
    if (!sources[4]) {
        error = "create_bitmap: " + last_error();
        return false;
    }
    const Colour base(uint8_t(setup.range(0, 255)), uint8_t(setup.range(0, 255)),
                      uint8_t(setup.range(0, 255)), 255);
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
        switch (c.op) {
        case DClear:
            clear_to_colour(screen, col);
            break;
        case DRect:
            rectfill(screen, float(c.a[0]), float(c.a[1]), float(c.a[2]), float(c.a[3]), col);
            break;
        case DLine:
        case DOutline: {
            const bool thin = c.a[4] == 1 && blend != BlendMode::Alpha;
            if (thin) set_blend_mode(BlendMode::Alpha);
            if (c.op == DLine)
                line(screen, float(c.a[0]), float(c.a[1]), float(c.a[2]), float(c.a[3]), col,
                     float(c.a[4]));
            else
                rect(screen, float(c.a[0]), float(c.a[1]), float(c.a[2]), float(c.a[3]), col,
                     float(c.a[4]));
            if (thin) set_blend_mode(blend);
            break;
        }
        case DTri:
            trianglefill(screen, c.a[0] / 16.0f, c.a[1] / 16.0f, c.a[2] / 16.0f, c.a[3] / 16.0f,
                         c.a[4] / 16.0f, c.a[5] / 16.0f, col);
            break;
        case DCircle:
            circlefill(screen, float(c.a[0]), float(c.a[1]), float(c.a[2]), col);
            break;
        case DPoints: {
            PointVertex pts[5];
            for (int k = 0; k < c.a[0]; ++k) {
                if (c.a[11]) {
                    putpixel(screen, c.a[1 + 2 * k], c.a[2 + 2 * k], col);
                } else {
                    pts[k].x = float(c.a[1 + 2 * k]) + 0.5f;
                    pts[k].y = float(c.a[2 + 2 * k]) + 0.5f;
                    pts[k].colour = col;
                }
            }
            if (!c.a[11] && c.a[0] > 0) draw_points(screen, pts, c.a[0]);
            break;
        }
        case DSprite: {
            const int k = c.a[0];
            Bitmap* b = sources[k];
            if (!b || (k >= 2 && k <= 3 && bound == k - 1)) break;  // never its own target
            const float x = float(c.a[1]), y = float(c.a[2]);
            // Quarter turns only of even sizes, whose turned edges stay on whole pixels.
            const bool even = b->w % 2 == 0 && b->h % 2 == 0;
            switch (c.a[3]) {
            case 0:
                draw_sprite(b, x, y);
                break;
            case 1:
                draw_sprite_h_flip(b, x, y);
                break;
            case 2:
                draw_sprite_v_flip(b, x, y);
                break;
            case 3: {
                SpriteParams sp;
                sp.x = x + float(b->w / 2);
                sp.y = y + float(b->h / 2);
                sp.colour = col;
                if (even) draw_sprite_ex(b, sp);
                break;
            }
            case 4:
                draw_sprite_stretched(b, x, y, 2 * b->w, 2 * b->h);
                break;
            default:
                if (even)
                    draw_sprite_rotated(b, x + float(b->w / 2), y + float(b->h / 2),
                                        90.0f * float(c.a[4]));
                break;
            }
            break;
        }
        case DBlit:
            if (c.a[7])
                masked_blit(sources[c.a[0]], screen, c.a[1], c.a[2], float(c.a[3]), float(c.a[4]),
                            c.a[5], c.a[6]);
            else
                blit(sources[c.a[0]], screen, c.a[1], c.a[2], float(c.a[3]), float(c.a[4]),
                     c.a[5], c.a[6]);
            break;
        case DText:
            textout(font, c.a[0], c.a[1], col, c.text);
            break;
        case DBlend:
            blend = BlendMode(c.a[0]);
            set_blend_mode(blend);
            break;
        case DClip:
            set_clip_rect(c.a[0], c.a[1], c.a[2], c.a[3]);
            break;
        case DNoClip:
            clear_clip_rect();
            break;
        case DBind:
            if (c.a[0] == bound) break;
            unbind();
            if (c.a[0] && !begin_render_target(sources[1 + c.a[0]])) {
                error = "begin_render_target: " + last_error();
                return false;
            }
            bound = c.a[0];
            break;
        case DGet:
            for (int k = 0; k < max_reads; ++k) reads.push_back(getpixel(screen, c.a[2 * k], c.a[2 * k + 1]));
            break;
        case DGrab:
            blit(screen, sources[4], c.a[0], c.a[1], 0, 0, grab_w, grab_h);
            break;
        case DFlood:
            // The fill changes the screen's memory copy, not the window.
            flood_fill(screen, c.a[0], c.a[1], col);
            snapshot(screen);
            break;
        case DSave: {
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
        case DPresent:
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
        case DResize:
            unbind();
            if (!resize_window(c.a[0], c.a[1], error)) return false;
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
    std::ostringstream o;
    const std::string col = "Colour(" + std::to_string(c.c[0]) + ", " + std::to_string(c.c[1]) +
                            ", " + std::to_string(c.c[2]) + ", " + std::to_string(c.c[3]) + ")";
    auto list = [&](int from, int n) {
        std::string s;
        for (int k = 0; k < n; ++k) s += (k ? ", " : "") + std::to_string(c.a[from + k]);
        return s;
    };
    static const char* sources[] = {"bitmap 0", "bitmap 1", "target 0",
                                    "target 1", "grabbed",  "snapshot"};
    switch (c.op) {
    case DClear:
        o << "clear_to_colour(screen, " << col << ")";
        break;
    case DRect:
        o << "rectfill(screen, " << list(0, 4) << ", " << col << ")";
        break;
    case DLine:
    case DOutline:
        o << (c.op == DLine ? "line(screen, " : "rect(screen, ") << list(0, 4) << ", " << col
          << ", " << c.a[4] << ")" << (c.a[4] == 1 ? " under BlendMode::Alpha" : "");
        break;
    case DTri:
        o << "trianglefill(screen";
        for (int k = 0; k < 6; ++k) o << ", " << c.a[k] << "/16.0";
        o << ", " << col << ")";
        break;
    case DCircle:
        o << "circlefill(screen, " << list(0, 3) << ", " << col << ")";
        break;
    case DPoints:
        o << (c.a[11] ? "putpixel(screen)" : "draw_points(screen)") << " at";
        for (int k = 0; k < c.a[0]; ++k)
            o << " (" << c.a[1 + 2 * k] << ", " << c.a[2 + 2 * k] << ")";
        o << " " << col;
        break;
    case DSprite: {
        static const char* names[] = {"draw_sprite",
                                      "draw_sprite_h_flip",
                                      "draw_sprite_v_flip",
                                      "draw_sprite_ex (tinted, even sizes)",
                                      "draw_sprite_stretched (x2)",
                                      "draw_sprite_rotated (even sizes)"};
        o << names[c.a[3]] << "(" << sources[c.a[0]] << ", " << c.a[1] << ", " << c.a[2] << ")";
        if (c.a[3] == 5) o << " quarter turns " << c.a[4];
        if (c.a[3] == 3) o << " " << col;
        break;
    }
    case DBlit:
        o << (c.a[7] ? "masked_blit" : "blit") << "(bitmap " << c.a[0] << ", screen, "
          << list(1, 6) << ")";
        break;
    case DText:
        o << "textout(font, " << c.a[0] << ", " << c.a[1] << ", " << col << ", \"" << c.text
          << "\")";
        break;
    case DBlend:
        o << "set_blend_mode(" << c.a[0] << ")";
        break;
    case DClip:
        o << "set_clip_rect(" << list(0, 4) << ")";
        break;
    case DNoClip:
        o << "clear_clip_rect()";
        break;
    case DBind:
        o << (c.a[0] ? "begin_render_target(target " + std::to_string(c.a[0] - 1) + ")"
                     : std::string("end_render_target()"));
        break;
    case DGet:
        o << "getpixel(screen) at";
        for (int k = 0; k < max_reads; ++k) o << " (" << c.a[2 * k] << ", " << c.a[2 * k + 1] << ")";
        break;
    case DGrab:
        o << "blit(screen, grabbed, " << c.a[0] << ", " << c.a[1] << ", 0, 0, " << grab_w << ", "
          << grab_h << ")";
        break;
    case DFlood:
        o << "flood_fill(screen, " << c.a[0] << ", " << c.a[1] << ", " << col
          << "), its memory copy kept as the snapshot";
        break;
    case DSave:
        o << "save_bitmap(screen), loaded again as the snapshot";
        break;
    case DPresent:
        o << "show_video_bitmap(), the screen read as the snapshot, clear_to_colour(screen, " << col
          << ")";
        break;
    case DResize:
        o << "window resized to " << c.a[0] << " x " << c.a[1] << ", shown, clear_to_colour(screen, "
          << col << ")";
        break;
    default:
        o << "?";
        break;
    }
    return o.str();
}

}  // namespace tv::differential
