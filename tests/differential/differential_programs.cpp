// differential_programs.cpp: the seeded generator of 2D, 3D and compute programs, their text,
// and the comparison of their pictures.
//
// What the backends may rasterise differently is never generated: no edge of a filled shape
// passes through a pixel centre (rectangles and sprites sit on whole pixels, triangle corners on
// a sixteenth-pixel grid at least 1/64 pixel from every centre), thin lines are level or upright
// and drawn through centres, points sit on centres, sprites are drawn unscaled, mirrored, turned
// by quarter turns or doubled, so every pixel samples inside one texel, and 3D surfaces have one
// sample per pixel.
#include "differential/differential_calls.h"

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
            const auto o = shape_2d(c);
            o.thickness = (!mem && rng.chance(50)) ? rng.range(2, 5) : 1;
            if (o.thickness == 1) {
                // Inside every destination: see thin lines below.
                o.x1 = rng.range(0, inside_w - 1);
                o.y1 = rng.range(0, inside_h - 1);
                o.x2 = rng.range(0, inside_w - 1);
                o.y2 = rng.range(0, inside_h - 1);
            } else {
                int x1 = rng.range(-8, canvas_w), y1 = rng.range(-8, canvas_h);
                o.x1 = x1;
                o.y1 = y1;
                o.x2 = x1 + rng.range(1, 60);
                o.y2 = y1 + rng.range(1, 50);
            }
            random_colour_2d(rng, c, mem || o.thickness == 1);
            break;
        }
        case Line: {
            const auto l = shape_2d(c);
            const bool level = rng.chance(50);
            // Thick lines as even widths: their sides then lie between pixels.
            l.thickness = (!mem && rng.chance(40)) ? 2 * rng.range(1, 3) : 1;
            // A thin line that leaves its destination is cut at the edge, on a pixel corner,
            // where rasterisers differ over the last pixel: thin lines stay inside the
            // smallest destination.
            const bool thin = l.thickness == 1;
            const int w = thin ? inside_w : canvas_w, h = thin ? inside_h : canvas_h;
            const int x = rng.range(0, w - 1), y = rng.range(0, h - 1);
            l.x1 = x;
            l.y1 = y;
            l.x2 = level ? (thin ? rng.range(0, w - 1) : x + rng.range(-70, 70)) : x;
            l.y2 = level ? y : (thin ? rng.range(0, h - 1) : y + rng.range(-70, 70));
            // A thick line of no length is a disc, whose rim may graze pixel centres.
            if (!thin && l.x1 == l.x2 && l.y1 == l.y2) ++(level ? l.x2 : l.y2);
            // Rasterisers differ over whether a line lights the pixel whose centre it starts
            // on, which the end stubs light as well: thin lines are opaque and alpha blended, so
            // a pixel lit twice looks as one lit once.
            random_colour_2d(rng, c, mem || thin);
            break;
        }
        case Tri: {
            int* v = triangle_2d(c).corners;
            for (int tries = 0; tries < 100; ++tries) {
                const int cx = rng.range(0, canvas_w * 16), cy = rng.range(0, canvas_h * 16);
                for (int k = 0; k < 3; ++k) {
                    v[2 * k] = cx + rng.range(-500, 500);
                    v[2 * k + 1] = cy + rng.range(-400, 400);
                }
                if (triangle_clear_of_centres(v)) break;
                v[0] = v[2] = v[4] = 0;  // degenerate: draws nothing
            }
            random_colour_2d(rng, c, false);
            break;
        }
        case Circle: {
            const auto o = circle_2d(c);
            o.x = rng.range(0, canvas_w);
            o.y = rng.range(0, canvas_h);
            o.radius = rng.range(1, 24);
            random_colour_2d(rng, c, false);
            break;
        }
        case Points: {
            const auto pts = points_2d(c);
            pts.count = rng.range(1, max_points_2d);
            for (int k = 0; k < pts.count; ++k) {
                pts.xy[2 * k] = rng.range(0, canvas_w - 1);
                pts.xy[2 * k + 1] = rng.range(0, canvas_h - 1);
            }
            pts.putpixel = mem ? 1 : rng.range(0, 1);
            random_colour_2d(rng, c, mem);
            break;
        }
        case Sprite: {
            const auto sp = sprite_2d(c);
            sp.source = rng.range(0, 3);  // two memory bitmaps, then the two targets
            sp.x = rng.range(-16, canvas_w);
            sp.y = rng.range(-16, canvas_h);
            sp.variant = rng.range(0, sp.source < 2 ? 6 : 3);  // variants of the sprite family
            sp.turn = rng.range(0, 3);                         // quarter turns
            random_colour_2d(rng, c, false);
            break;
        }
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
        const auto r = shape_2d(c);
        r.thickness = 1;
        const int x1 = rng.range(-8, w), y1 = rng.range(-8, h);
        r.x1 = x1;
        r.y1 = y1;
        r.x2 = x1 + rng.range(1, 60);
        r.y2 = y1 + rng.range(1, 50);
        random_colour_2d(rng, c, mem);
        return true;
    }
    case Blit: {
        const auto b = blit_2d(c);
        b.source = rng.range(0, 1);
        b.sx = rng.range(-4, 12);
        b.sy = rng.range(-4, 10);
        b.dx = rng.range(-16, w);
        b.dy = rng.range(-16, h);
        b.w = rng.range(1, 20);
        b.h = rng.range(1, 20);
        b.masked = rng.range(0, 1);
        // The memory path copies clear pixels where the GPU blends them away: a plain blit
        // takes the opaque bitmap there.
        if (mem && !b.masked) b.source = 1;
        return true;
    }
    case Poke: {
        const auto k = poke_2d(c);
        k.source = rng.range(0, 1);
        k.rectangle = rng.range(0, 1);
        k.x1 = rng.range(0, 10);
        k.y1 = rng.range(0, 6);
        k.x2 = k.x1 + rng.range(1, 8);
        k.y2 = k.y1 + rng.range(1, 6);
        random_colour_2d(rng, c, false);
        // The memory path's masked blit skips only alpha 0: its pixels stay opaque or clear.
        if (mem) c.c[3] = (k.source == 1 || rng.chance(70)) ? 255 : 0;
        return true;
    }
    case Text: {
        const auto t = text_2d(c);
        t.x = rng.range(-10, w - 20);
        t.y = rng.range(-8, h - 8);
        c.text = texts[rng.range(0, int(sizeof texts / sizeof texts[0]) - 1)];
        random_colour_2d(rng, c, false);
        if (c.c[3] == 0) c.c[3] = 255;
        return true;
    }
    case Blend:
        blend_2d(c).mode = rng.range(0, 5);  // 5: past the last mode
        return true;
    case Clip: {
        const auto k = clip_2d(c);
        k.x = rng.range(-10, w - 10);
        k.y = rng.range(-10, h - 10);
        k.w = rng.range(0, 90);
        k.h = rng.range(0, 70);
        return true;
    }
    case NoClip:
        return true;
    case Bind:
        bind_2d(c).target = rng.range(0, 2);
        return true;
    default:
        return false;
    }
}

Call last_rect(Rng& rng, int w, int h) {
    Call last;
    last.op = Rect;
    const auto r = shape_2d(last);
    r.x1 = rng.range(0, w - 9);
    r.y1 = rng.range(0, h - 9);
    r.x2 = r.x1 + rng.range(1, 8);
    r.y2 = r.y1 + rng.range(1, 8);
    r.thickness = 1;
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
    const auto m = material_3d(c);
    m.flags = flags;
    m.cull = rng.chance(80) ? 0 : rng.range(1, 2);
    m.blend = rng.chance(70) ? 0 : rng.range(1, 2);
    if (m.blend == 1) c.c[3] = uint8_t(rng.range(60, 200));
    m.metallic = rng.range(0, 100);
    m.roughness = rng.range(5, 100);
    m.cutoff = rng.chance(80) ? 0 : rng.range(10, 60);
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
        case Camera3: {
            const auto k = camera_3d(c);
            k.eye_x = rng.range(-50, 50);
            k.eye_y = rng.range(10, 50);
            k.eye_z = rng.range(30, 70);
            k.at_x = rng.range(-10, 10);
            k.at_y = rng.range(-5, 10);
            k.at_z = rng.range(-10, 10);
            k.fov = rng.range(40, 80);
            break;
        }
        case Light3: {
            const auto l = light_3d(c);
            l.x = rng.range(-10, 10);
            l.y = rng.range(-10, -3);
            l.z = rng.range(-10, 10);
            l.ambient = rng.range(0, 60);
            set_colour(c, rng.range(128, 255), rng.range(128, 255), rng.range(128, 255), 255);
            break;
        }
        case Locals3: {
            const auto l = locals_3d(c);
            l.count = rng.range(1, max_locals_3d);
            for (int k = 0; k < l.count; ++k) {
                l.xyz[3 * k] = rng.range(-30, 30);
                l.xyz[3 * k + 1] = rng.range(3, 30);
                l.xyz[3 * k + 2] = rng.range(-30, 30);
            }
            l.spot = rng.range(0, 1);
            l.intensity = rng.range(5, 30);
            random_colour_2d(rng, c, true);
            break;
        }
        case Env3: {
            const auto e = env_3d(c);
            e.fog = rng.range(0, 40);
            e.atmospheric = rng.chance(25) ? 1 : 0;
            for (int k = 0; k < 3; ++k) e.zenith[k] = rng.range(0, 255);
            for (int k = 0; k < 3; ++k) e.horizon[k] = rng.range(0, 255);
            random_colour_2d(rng, c, true);  // fog colour
            break;
        }
        case Sky3:
            break;
        case Mesh3: {
            const auto m = mesh_3d(c);
            m.mesh = rng.range(0, 2);
            m.x = rng.range(-25, 25);
            m.y = m.mesh == 2 ? rng.range(-500, 0) : rng.range(0, 2000);
            m.z = rng.range(-25, 25);
            m.turn = rng.range(0, 359);
            m.scale = rng.range(50, 150);
            random_material(rng, c);
            break;
        }
        case Instanced3: {
            const auto m = instanced_3d(c);
            m.mesh = rng.range(0, 2);
            m.count = rng.range(1, 8);
            m.seed = rng.range(0, 1000000);
            m.buffer = rng.range(0, 1);
            if (m.mesh == 2) m.mesh = 1;
            random_material(rng, c);
            break;
        }
        case Shadow3:
            shadow_3d(c).bias = rng.range(5, 40);
            break;
        case Post3: {
            const auto k = post_3d(c);
            k.effect = rng.range(0, 5);
            for (int n = 0; n < 3; ++n) k.amounts[n] = rng.range(0, 100);
            break;
        }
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
        const auto k = compute_call(c);
        k.a = rng.range(0, compute_buffers - 1);
        k.b = rng.range(0, compute_buffers - 1);
        k.p = rng.range(0, 1 << 20);
        k.q = rng.range(0, 1 << 20);
        k.local = rng.range(0, 3);
        k.data_seed = rng.range(0, 1 << 20);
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
