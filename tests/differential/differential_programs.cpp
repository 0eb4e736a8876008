// differential_programs.cpp: the seeded generator of 2D, 3D and compute programs, their text,
// and the comparison of their pictures.
//
// What the backends may rasterise differently is never generated: no edge of a filled shape
// passes through a pixel centre (rectangles and sprites sit on whole pixels, triangle corners on
// a sixteenth-pixel grid at least 1/64 pixel from every centre), thin lines are level or upright
// and drawn through centres, points sit on centres, sprites are drawn unscaled, mirrored, turned
// by quarter turns or doubled, so every pixel samples inside one texel, and 3D surfaces have one
// sample per pixel.
#include "differential/differential.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace tv::differential {

namespace {

void set_colour(Call& call, int r, int g, int b, int a) {
    call.c[0] = uint8_t(r);
    call.c[1] = uint8_t(g);
    call.c[2] = uint8_t(b);
    call.c[3] = uint8_t(a);
}

// ---- 2D ----

constexpr int canvas_w = 128, canvas_h = 96;
// The part of the canvas every render target of a 2D program covers too.
constexpr int inside_w = 48, inside_h = 32;

const char* const texts[] = {"Torvak", "ABC xyz 123", "caf\xc3\xa9", "50\xc2\xb0 off", "Hi!"};

// Twice the signed area of (a, b, p) in sixteenths of a pixel.
int64_t edge(int64_t ax, int64_t ay, int64_t bx, int64_t by, int64_t px, int64_t py) {
    return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
}

// No pixel centre on or within 1/64 pixel of an edge, and not degenerate.
bool triangle_clear_of_centres(const int v[6]) {
    if (edge(v[0], v[1], v[2], v[3], v[4], v[5]) == 0) return false;
    const int minx = std::min({v[0], v[2], v[4]}) / 16 - 1,
              maxx = std::max({v[0], v[2], v[4]}) / 16 + 1;
    const int miny = std::min({v[1], v[3], v[5]}) / 16 - 1,
              maxy = std::max({v[1], v[3], v[5]}) / 16 + 1;
    for (int e = 0; e < 3; ++e) {
        const int ax = v[2 * e], ay = v[2 * e + 1];
        const int bx = v[(2 * e + 2) % 6], by = v[(2 * e + 3) % 6];
        const double length = std::hypot(double(bx - ax), double(by - ay));
        for (int y = miny; y <= maxy; ++y) {
            for (int x = minx; x <= maxx; ++x) {
                const int64_t d = edge(ax, ay, bx, by, x * 16 + 8, y * 16 + 8);
                // d / length is the distance in sixteenths.
                if (std::abs(double(d)) / length < 16.0 / 64.0) return false;
            }
        }
    }
    return true;
}

}  // namespace

void generate_2d(Rng& rng, Program& p) {
    p.memory = rng.chance(30);
    const bool mem = p.memory;
    const int count = rng.range(4, 28);
    for (int i = 0; i < count; ++i) {
        Call c;
        // Weighted choice; the memory path takes a subset.
        static const int weights_gpu[] = {4, 12, 5, 6, 10, 5, 5, 12, 4, 5, 6, 5, 5, 2, 7};
        static const int weights_mem[] = {3, 14, 6, 8, 0, 0, 6, 0, 8, 8, 0, 0, 0, 0, 0};
        const int op = pick_op(rng, mem ? weights_mem : weights_gpu, op2_count);
        c.op = op;
        if (generate_common_2d(rng, c, canvas_w, canvas_h, mem)) {
            p.calls.push_back(c);
            continue;
        }
        switch (op) {
        case Outline: {
            c.a[4] = (!mem && rng.chance(50)) ? rng.range(2, 5) : 1;
            if (c.a[4] == 1) {
                // Inside every destination: see thin lines below.
                c.a[0] = rng.range(0, inside_w - 1);
                c.a[1] = rng.range(0, inside_h - 1);
                c.a[2] = rng.range(0, inside_w - 1);
                c.a[3] = rng.range(0, inside_h - 1);
            } else {
                int x1 = rng.range(-8, canvas_w), y1 = rng.range(-8, canvas_h);
                c.a[0] = x1;
                c.a[1] = y1;
                c.a[2] = x1 + rng.range(1, 60);
                c.a[3] = y1 + rng.range(1, 50);
            }
            random_colour_2d(rng, c, mem || c.a[4] == 1);
            break;
        }
        case Line: {
            const bool level = rng.chance(50);
            // Thick lines as even widths: their sides then lie between pixels.
            c.a[4] = (!mem && rng.chance(40)) ? 2 * rng.range(1, 3) : 1;
            // A thin line that leaves its destination is cut at the edge, on a pixel corner,
            // where rasterisers differ over the last pixel: thin lines stay inside the
            // smallest destination.
            const int w = c.a[4] == 1 ? inside_w : canvas_w, h = c.a[4] == 1 ? inside_h : canvas_h;
            const int x = rng.range(0, w - 1), y = rng.range(0, h - 1);
            c.a[0] = x;
            c.a[1] = y;
            c.a[2] = level ? (c.a[4] == 1 ? rng.range(0, w - 1) : x + rng.range(-70, 70)) : x;
            c.a[3] = level ? y : (c.a[4] == 1 ? rng.range(0, h - 1) : y + rng.range(-70, 70));
            // A thick line of no length is a disc, whose rim may graze pixel centres.
            if (c.a[4] > 1 && c.a[0] == c.a[2] && c.a[1] == c.a[3]) ++c.a[level ? 2 : 3];
            // Rasterisers differ over whether a line lights the pixel whose centre it starts
            // on, which the end stubs light as well: thin lines are opaque and alpha blended, so
            // a pixel lit twice looks as one lit once.
            random_colour_2d(rng, c, mem || c.a[4] == 1);
            break;
        }
        case Tri: {
            for (int tries = 0; tries < 100; ++tries) {
                const int cx = rng.range(0, canvas_w * 16), cy = rng.range(0, canvas_h * 16);
                for (int k = 0; k < 3; ++k) {
                    c.a[2 * k] = cx + rng.range(-500, 500);
                    c.a[2 * k + 1] = cy + rng.range(-400, 400);
                }
                if (triangle_clear_of_centres(c.a)) break;
                c.a[0] = c.a[2] = c.a[4] = 0;  // degenerate: draws nothing
            }
            random_colour_2d(rng, c, false);
            break;
        }
        case Circle:
            c.a[0] = rng.range(0, canvas_w);
            c.a[1] = rng.range(0, canvas_h);
            c.a[2] = rng.range(1, 24);
            random_colour_2d(rng, c, false);
            break;
        case Points: {
            c.a[0] = rng.range(1, 5);
            for (int k = 0; k < c.a[0]; ++k) {
                c.a[1 + 2 * k] = rng.range(0, canvas_w - 1);
                c.a[2 + 2 * k] = rng.range(0, canvas_h - 1);
            }
            c.a[11] = mem ? 1 : rng.range(0, 1);  // 1: putpixel, 0: draw_points
            random_colour_2d(rng, c, mem);
            break;
        }
        case Sprite:
            c.a[0] = rng.range(0, 3);  // two memory bitmaps, then the two targets
            c.a[1] = rng.range(-16, canvas_w);
            c.a[2] = rng.range(-16, canvas_h);
            c.a[3] = rng.range(0, c.a[0] < 2 ? 6 : 3);  // variants of the sprite family
            c.a[4] = rng.range(0, 3);                   // quarter turns
            random_colour_2d(rng, c, false);
            break;
        default:
            break;
        }
        p.calls.push_back(c);
    }
    p.calls.push_back(last_rect(rng, canvas_w, canvas_h));
}

void random_colour_2d(Rng& rng, Call& call, bool opaque) {
    int a = 255;
    if (!opaque) {
        const int pick = rng.range(0, 9);
        a = pick < 5 ? 255 : pick < 7 ? 128 : pick < 8 ? 0 : rng.range(1, 254);
    }
    set_colour(call, rng.range(0, 255), rng.range(0, 255), rng.range(0, 255), a);
}

int pick_op(Rng& rng, const int* weights, int count) {
    int total = 0;
    for (int k = 0; k < count; ++k) total += weights[k];
    int pick = rng.range(0, total - 1), op = 0;
    while (pick >= weights[op]) pick -= weights[op++];
    return op;
}

bool generate_common_2d(Rng& rng, Call& c, int w, int h, bool mem) {
    switch (c.op) {
    case Clear:
        random_colour_2d(rng, c, mem);
        if (mem) c.c[3] = 255;
        return true;
    case Rect: {
        c.a[4] = 1;
        const int x1 = rng.range(-8, w), y1 = rng.range(-8, h);
        c.a[0] = x1;
        c.a[1] = y1;
        c.a[2] = x1 + rng.range(1, 60);
        c.a[3] = y1 + rng.range(1, 50);
        random_colour_2d(rng, c, mem);
        return true;
    }
    case Blit: {
        c.a[0] = rng.range(0, 1);
        c.a[1] = rng.range(-4, 12);
        c.a[2] = rng.range(-4, 10);
        c.a[3] = rng.range(-16, w);
        c.a[4] = rng.range(-16, h);
        c.a[5] = rng.range(1, 20);
        c.a[6] = rng.range(1, 20);
        c.a[7] = rng.range(0, 1);  // masked
        // The memory path copies clear pixels where the GPU blends them away: a plain blit
        // takes the opaque bitmap there.
        if (mem && !c.a[7]) c.a[0] = 1;
        return true;
    }
    case Poke:
        c.a[0] = rng.range(0, 1);
        c.a[1] = rng.range(0, 1);  // 0 clear, 1 a rectangle
        c.a[2] = rng.range(0, 10);
        c.a[3] = rng.range(0, 6);
        c.a[4] = c.a[2] + rng.range(1, 8);
        c.a[5] = c.a[3] + rng.range(1, 6);
        random_colour_2d(rng, c, false);
        // The memory path's masked blit skips only alpha 0: its pixels stay opaque or clear.
        if (mem) c.c[3] = (c.a[0] == 1 || rng.chance(70)) ? 255 : 0;
        return true;
    case Text:
        c.a[0] = rng.range(-10, w - 20);
        c.a[1] = rng.range(-8, h - 8);
        c.text = texts[rng.range(0, int(sizeof texts / sizeof texts[0]) - 1)];
        random_colour_2d(rng, c, false);
        if (c.c[3] == 0) c.c[3] = 255;
        return true;
    case Blend:
        c.a[0] = rng.range(0, 5);  // 5: past the last mode
        return true;
    case Clip:
        c.a[0] = rng.range(-10, w - 10);
        c.a[1] = rng.range(-10, h - 10);
        c.a[2] = rng.range(0, 90);
        c.a[3] = rng.range(0, 70);
        return true;
    case NoClip:
        return true;
    case Bind:
        c.a[0] = rng.range(0, 2);
        return true;
    default:
        return false;
    }
}

Call last_rect(Rng& rng, int w, int h) {
    Call last;
    last.op = Rect;
    last.a[0] = rng.range(0, w - 9);
    last.a[1] = rng.range(0, h - 9);
    last.a[2] = last.a[0] + rng.range(1, 8);
    last.a[3] = last.a[1] + rng.range(1, 8);
    last.a[4] = 1;
    random_colour_2d(rng, last, true);
    return last;
}

namespace {

// ---- 3D ----

void random_material(Rng& rng, Call& c) {
    random_colour_2d(rng, c, true);
    int flags = 0;
    if (rng.chance(80)) flags |= 1;   // lit
    if (rng.chance(35)) flags |= 2;   // textured
    if (rng.chance(70)) flags |= 4;   // fog
    if (rng.chance(30)) flags |= 8;   // physically based
    if (rng.chance(15)) flags |= 16;  // emissive
    c.a[6] = flags;
    c.a[7] = rng.chance(80) ? 0 : rng.range(1, 2);  // cull
    c.a[8] = rng.chance(70) ? 0 : rng.range(1, 2);  // blend: opaque, alpha, additive
    if (c.a[8] == 1) c.c[3] = uint8_t(rng.range(60, 200));
    c.a[9] = rng.range(0, 100);                        // metallic %
    c.a[10] = rng.range(5, 100);                       // roughness %
    c.a[11] = rng.chance(80) ? 0 : rng.range(10, 60);  // alpha cut-off %
}

}  // namespace

void generate_3d(Rng& rng, Program& p) {
    const int count = rng.range(3, 14);
    for (int i = 0; i < count; ++i) {
        Call c;
        static const int weights[] = {2, 2, 2, 2, 2, 14, 6, 3, 3};
        int total = 0;
        for (int k = 0; k < op3_count; ++k) total += weights[k];
        int pick = rng.range(0, total - 1), op = 0;
        while (pick >= weights[op]) pick -= weights[op++];
        c.op = op;
        switch (op) {
        case Camera3:
            c.a[0] = rng.range(-50, 50);
            c.a[1] = rng.range(10, 50);
            c.a[2] = rng.range(30, 70);
            c.a[3] = rng.range(-10, 10);
            c.a[4] = rng.range(-5, 10);
            c.a[5] = rng.range(-10, 10);
            c.a[6] = rng.range(40, 80);
            break;
        case Light3:
            c.a[0] = rng.range(-10, 10);
            c.a[1] = rng.range(-10, -3);
            c.a[2] = rng.range(-10, 10);
            c.a[3] = rng.range(0, 60);
            set_colour(c, rng.range(128, 255), rng.range(128, 255), rng.range(128, 255), 255);
            break;
        case Locals3:
            c.a[0] = rng.range(1, 3);
            for (int k = 0; k < c.a[0]; ++k) {
                c.a[1 + 3 * k] = rng.range(-30, 30);  // x, y, z in decimetres
                c.a[2 + 3 * k] = rng.range(3, 30);
                c.a[3 + 3 * k] = rng.range(-30, 30);
            }
            c.a[10] = rng.range(0, 1);   // spot lights
            c.a[11] = rng.range(5, 30);  // intensity in tenths
            random_colour_2d(rng, c, true);
            break;
        case Env3:
            c.a[0] = rng.range(0, 40);        // fog per metre in thousandths
            c.a[1] = rng.chance(25) ? 1 : 0;  // atmospheric
            for (int k = 0; k < 6; ++k) c.a[2 + k] = rng.range(0, 255);  // zenith, horizon
            random_colour_2d(rng, c, true);                              // fog colour
            break;
        case Sky3:
            break;
        case Mesh3:
        case Instanced3:
            c.a[0] = rng.range(0, 2);
            if (op == Mesh3) {
                c.a[1] = rng.range(-25, 25);
                c.a[2] = c.a[0] == 2 ? rng.range(-500, 0) : rng.range(0, 2000);
                c.a[3] = rng.range(-25, 25);
                c.a[4] = rng.range(0, 359);
                c.a[5] = rng.range(50, 150);
            } else {
                c.a[1] = rng.range(1, 8);        // instances
                c.a[2] = rng.range(0, 1000000);  // their placement seed
                c.a[3] = rng.range(0, 1);        // 1: a persistent instance buffer
                if (c.a[0] == 2) c.a[0] = 1;
            }
            random_material(rng, c);
            break;
        case Shadow3:
            c.a[0] = rng.range(5, 40);
            break;  // bias in ten-thousandths
        case Post3:
            c.a[0] = rng.range(0, 5);  // bloom, greyscale, vignette, tint, mix, wave
            c.a[1] = rng.range(0, 100);
            c.a[2] = rng.range(0, 100);
            c.a[3] = rng.range(0, 100);
            break;
        default:
            break;
        }
        p.calls.push_back(c);
    }
}

// ---- compute ----

void generate_compute(Rng& rng, Program& p) {
    const int count = rng.range(2, 12);
    for (int i = 0; i < count; ++i) {
        Call c;
        c.op = rng.range(0, opc_count - 1);
        c.a[0] = rng.range(0, compute_buffers - 1);
        c.a[1] = rng.range(0, compute_buffers - 1);
        c.a[2] = rng.range(0, 1 << 20);
        c.a[3] = rng.range(0, 1 << 20);
        c.a[4] = rng.range(0, 3);  // local size choice
        c.a[5] = rng.range(0, 1 << 20);
        p.calls.push_back(c);
    }
}

Program generate(Kind kind, uint64_t seed) {
    Program p;
    p.kind = kind;
    p.seed = seed;
    Rng rng(seed * 3 + uint64_t(kind), 0x632be59bd9b4e5ull);
    kind_row(kind).generate(rng, p);
    return p;
}

Program subset(const Program& program, const std::vector<int>& keep) {
    Program p = program;
    p.calls.clear();
    for (int i : keep)
        if (i >= 0 && size_t(i) < program.calls.size()) p.calls.push_back(program.calls[size_t(i)]);
    return p;
}

std::string describe(const Program& p) {
    std::ostringstream out;
    const Numbering* numbered = kind_row(p.kind).numbering;
    out << "# " << kind_name(p.kind) << " program, " << (numbered ? "number " : "seed ") << p.seed
        << (numbered ? " (" + numbered->name(p.seed) + ")" : "")
        << (p.memory ? ", also on a memory bitmap" : "") << "\n";
    if (p.display[0] > 0)
        out << "set_gfx_mode(1, " << p.display[0] << ", " << p.display[1] << ", " << p.display[2]
            << ", " << p.display[3] << ")\n";
    for (const Call& c : p.calls) out << describe_call(p.kind, c, p.memory) << "\n";
    return out.str();
}

// Shaded 3D output leaves float rounding in lighting, fog, the sky and the post shaders (a unit,
// over much of the picture when the sky or a post shader covers it) and, on a few pixels, a depth
// or edge tie where two surfaces meet or an edge grazes a pixel centre, which can step by any
// amount. Flat 2D and integer compute results are exact.
constexpr int shaded_allowance = 8;      // per channel, before a pixel counts as differing
constexpr double shaded_pixels = 0.002;  // at most this share of the pixels past it
constexpr double shaded_mean = 0.5;      // mean absolute channel difference

namespace {
bool shaded(Kind kind) { return kind_row(kind).tolerance == Tolerance::Shaded; }
}  // namespace

Difference compare(Kind kind, const test::Image& a, const test::Image& b) {
    Difference d;
    if (a.width != b.width || a.height != b.height) {
        d.same_size = false;
        d.pixels = 1;
        return d;
    }
    const int allowance = shaded(kind) ? shaded_allowance : 0;
    double sum = 0;
    for (size_t i = 0; i < a.rgba.size(); i += 4) {
        int largest = 0;
        for (size_t k = 0; k < 4; ++k) {
            const int diff = std::abs(int(a.rgba[i + k]) - int(b.rgba[i + k]));
            largest = std::max(largest, diff);
            sum += diff;
        }
        d.max = std::max(d.max, largest);
        if (largest > allowance) ++d.pixels;
    }
    d.total = long(a.rgba.size() / 4);
    d.mean = a.rgba.empty() ? 0.0 : sum / double(a.rgba.size());
    return d;
}

bool agrees(Kind kind, const Difference& d) {
    if (!d.same_size) return false;
    if (!shaded(kind)) return d.pixels == 0;
    return double(d.pixels) <= shaded_pixels * double(d.total) && d.mean <= shaded_mean;
}

std::string tolerance_text(Kind kind) {
    if (!shaded(kind)) return "exact";
    std::ostringstream out;
    out << "at most " << shaded_pixels * 100 << "% of the pixels more than " << shaded_allowance
        << " apart in a channel, mean channel difference at most " << shaded_mean;
    return out.str();
}

}  // namespace tv::differential
