// differential_fixed.cpp: the `fixed` kind: short 2D programs written out by hand, each once
// found to tell two backends apart, replayed on a 320 x 240 screen cleared to black. Unlike the
// generated kinds they put edges and texel boundaries anywhere, pixel centres included, so each
// names the backends that must draw it alike; a program is compared on those alone.
//
// The screens agree: every backend's screen has a depth buffer bound, so the software
// rasteriser takes a triangle that leaves it through its clipper on all three (a lone blue-first
// colour buffer would take its guard band instead, whose edges move by up to a thousandth of a
// pixel). The stretched region, where a column's centres fall on a texel boundary, still ties
// otherwise on OpenGL, and is compared on Vulkan and Direct3D 12.
#include "differential/differential.h"

#include <torvak.h>

#include <initializer_list>
#include <sstream>

namespace tv::differential {

namespace {

enum OpF { FTri, FLine, FRotated, FStretch };

// Coordinates, sizes and angles in 1/256ths, so that the values found print exactly.
constexpr float unit = 256.0f;
float at(const Call& c, int i) { return float(c.a[i]) / unit; }
constexpr int q(double v) { return int(v * 256.0); }

struct Fixed {
    const char* name;
    const char* backends;  // those that draw it alike, comma-separated
    Call call;
};

Call make(int op, std::initializer_list<int> a, uint32_t rgba) {
    Call c;
    c.op = op;
    int i = 0;
    for (int v : a) c.a[i++] = v;
    c.c[0] = uint8_t(rgba >> 24);
    c.c[1] = uint8_t(rgba >> 16);
    c.c[2] = uint8_t(rgba >> 8);
    c.c[3] = uint8_t(rgba);
    return c;
}

const Fixed* cases() {
    static const Fixed list[] = {
        {"opaque triangle", "gl,vulkan,d3d12",
         make(FTri,
              {q(172), q(-8.34375), q(324.953125), q(164.828125), q(193.765625), q(54.359375)},
              0x3baf39ff)},
        {"translucent triangle", "gl,vulkan,d3d12",
         make(FTri, {q(74.046875), q(86.375), q(12.203125), q(100), q(142), q(246.59375)},
              0x63e18080)},
        // x1, y1, x2, y2, thickness
        {"thick line", "gl,vulkan,d3d12",
         make(FLine, {q(62), q(217.390625), q(309.9375), q(-0.71875), q(3.00390625)}, 0x17978eff)},
        // bitmap w, h, flood x, y, centre x, y, angle; the colour is the flood's
        {"rotated flood-filled bitmap", "gl,vulkan,d3d12",
         make(FRotated, {q(44), q(32), q(26), q(14), q(59.0078125), q(219.0078125), q(-256.75)},
              0x97d6d9ff)},
        // bitmap w, h, region x, y, w, h, destination x, y, w, h
        {"stretched region", "vulkan,d3d12",
         make(FStretch, {q(11), q(24), q(3), q(15), q(2), q(9), q(253), q(22), q(97), q(46)},
              0xffffffff)},
    };
    return list;
}
constexpr int case_count = 5;

const Fixed* find(uint64_t seed) {
    return seed >= 1 && seed <= uint64_t(case_count) ? &cases()[seed - 1] : nullptr;
}

// A memory bitmap of w x h random opaque and translucent texels from the case's own stream.
Bitmap* generated_bitmap(Owned& owned, Rng& rng, int w, int h) {
    Bitmap* b = owned.keep(create_bitmap(w, h));
    if (!b) return nullptr;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int a = rng.chance(75) ? 255 : rng.range(0, 254);
            putpixel(b, x, y,
                     Colour(uint8_t(rng.range(0, 255)), uint8_t(rng.range(0, 255)),
                            uint8_t(rng.range(0, 255)), uint8_t(a)));
        }
    return b;
}

int whole(const Call& c, int i) { return c.a[i] / int(unit); }

// The calls' parameters by name, as the cases above list them.
struct TriangleF {
    float corners[6];
};
TriangleF triangle_of(const Call& c) {
    return {{at(c, 0), at(c, 1), at(c, 2), at(c, 3), at(c, 4), at(c, 5)}};
}
struct LineF {
    float x1, y1, x2, y2, thickness;
};
LineF line_of(const Call& c) { return {at(c, 0), at(c, 1), at(c, 2), at(c, 3), at(c, 4)}; }
struct RotatedF {
    int w, h, flood_x, flood_y;
    float x, y, angle;
};
RotatedF rotated_of(const Call& c) {
    return {whole(c, 0), whole(c, 1), whole(c, 2), whole(c, 3), at(c, 4), at(c, 5), at(c, 6)};
}
struct StretchF {
    int w, h, sx, sy, sw, sh;
    float dx, dy;
    int dw, dh;
};
StretchF stretch_of(const Call& c) {
    return {whole(c, 0), whole(c, 1), whole(c, 2), whole(c, 3), whole(c, 4),
            whole(c, 5), at(c, 6),    at(c, 7),    whole(c, 8), whole(c, 9)};
}

}  // namespace

int fixed_count() { return case_count; }

bool fixed_compares(uint64_t seed, const std::string& backend) {
    const Fixed* f = find(seed);
    if (!f) return false;
    const std::string list = std::string(",") + f->backends + ",";
    return list.find("," + backend + ",") != std::string::npos;
}

void generate_fixed(Program& p) {
    p.display[0] = 320;
    p.display[1] = 240;
    if (const Fixed* f = find(p.seed)) p.calls.push_back(f->call);
}

std::string fixed_name(uint64_t seed) {
    const Fixed* f = find(seed);
    return f ? f->name : "?";
}

bool replay_fixed(const Program& p, test::Image& picture, std::string& error) {
    if (!set_gfx_mode(1, p.display[0], p.display[1], 0, 0)) {
        error = "set_gfx_mode: " + last_error();
        return false;
    }
    Rng rng(p.seed, 0xf1ed5eedull);
    Owned owned;
    set_blend_mode(BlendMode::Alpha);
    clear_clip_rect();
    clear_to_colour(screen, Colour(0, 0, 0, 255));
    for (const Call& c : p.calls) {
        const Colour col = colour_of(c);
        switch (c.op) {
        case FTri: {
            const TriangleF t = triangle_of(c);
            const float* v = t.corners;
            trianglefill(screen, v[0], v[1], v[2], v[3], v[4], v[5], col);
            break;
        }
        case FLine: {
            const LineF l = line_of(c);
            line(screen, l.x1, l.y1, l.x2, l.y2, col, l.thickness);
            break;
        }
        case FRotated: {
            const RotatedF r = rotated_of(c);
            Bitmap* b = generated_bitmap(owned, rng, r.w, r.h);
            if (!b) break;
            flood_fill(b, r.flood_x, r.flood_y, col);
            draw_sprite_rotated(b, r.x, r.y, r.angle);
            break;
        }
        case FStretch: {
            const StretchF t = stretch_of(c);
            Bitmap* b = generated_bitmap(owned, rng, t.w, t.h);
            if (!b) break;
            stretch_blit(b, screen, t.sx, t.sy, t.sw, t.sh, t.dx, t.dy, t.dw, t.dh);
            break;
        }
        default:
            break;
        }
    }
    if (!acquire_bitmap(screen)) {
        error = "acquire_bitmap(screen): " + last_error();
        return false;
    }
    picture = test::Image(screen->w, screen->h, Colour(0, 0, 0, 0));
    copy_into(screen, picture, 0, 0);
    return true;
}

std::string describe_fixed(const Call& c) {
    std::ostringstream o;
    const std::string col = colour_text(c);
    switch (c.op) {
    case FTri: {
        const TriangleF t = triangle_of(c);
        o << "trianglefill(screen";
        for (float v : t.corners) o << ", " << v;
        o << ", " << col << ")";
        break;
    }
    case FLine: {
        const LineF l = line_of(c);
        o << "line(screen, " << l.x1 << ", " << l.y1 << ", " << l.x2 << ", " << l.y2 << ", " << col
          << ", " << l.thickness << ")";
        break;
    }
    case FRotated: {
        const RotatedF r = rotated_of(c);
        o << "b = " << r.w << " x " << r.h << " memory bitmap of generated texels; flood_fill(b, "
          << r.flood_x << ", " << r.flood_y << ", " << col << "); draw_sprite_rotated(b, " << r.x
          << ", " << r.y << ", " << r.angle << ")";
        break;
    }
    case FStretch: {
        const StretchF t = stretch_of(c);
        o << "b = " << t.w << " x " << t.h
          << " memory bitmap of generated texels; stretch_blit(b, screen, " << t.sx << ", " << t.sy
          << ", " << t.sw << ", " << t.sh << ", " << t.dx << ", " << t.dy << ", " << t.dw << ", "
          << t.dh << ")";
        break;
    }
    default:
        o << "?";
        break;
    }
    return o.str();
}

}  // namespace tv::differential
