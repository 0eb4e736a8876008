// gl2d.cpp: 2D forwarding to the active renderer, the 2D projection, decomposition and mipmaps.
#include "core/gl2d.h"

#include "core/display_internal.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace tv::detail {

// Forwards 2D drawing calls to the active renderer and does the work that needs no graphics API.
// The renderer is looked up again on each call, so nothing is cached across a renderer change;
// with none active, setup reports false and begin, submit and shutdown do nothing. The rest are
// plain computations on the caller's data: a pixel-space projection with a small cache around it,
// breaking loops and fans into separate primitives, a test for single-coloured primitives, and
// mipmap building. Of these, only the projection reads outside state, the current screen offset.
bool gl2d_init() {
    Renderer* r = active_renderer();
    return r ? r->initialise_2d() : false;
}

void gl2d_shutdown() {
    if (Renderer* r = active_renderer()) r->shutdown_2d();
}

void gl2d_begin(int width, int height) {
    if (Renderer* r = active_renderer()) r->begin_2d(width, height);
}

void gl2d_submit(PrimitiveType type, const Vertex2D* v, int count, uint32_t texture) {
    if (Renderer* r = active_renderer()) r->submit_2d(type, v, count, texture);
}

// Translates the mode number and hands over to the PrimitiveType overload, so both forms of
// submission take one path to the renderer. The initial value of type is what an unlisted number
// ends up with.
void gl2d_submit(unsigned mode, const Vertex2D* v, int count, uint32_t texture) {
    PrimitiveType type = PrimitiveType::TriangleFan;
    switch (mode) {
    case 0:
        type = PrimitiveType::Points;
        break;
    case 1:
        type = PrimitiveType::Lines;
        break;
    case 2:
        type = PrimitiveType::LineLoop;
        break;
    case 3:
        type = PrimitiveType::TriangleFan;
        break;
    case 4:
        type = PrimitiveType::Triangles;
        break;
    default:
        break;
    }
    gl2d_submit(type, v, count, texture);
}

void gl2d_flush() {
    Renderer* r = active_renderer();
    if (renderer_overrides(r, RendererOp::flush_2d)) r->flush_2d();
}

// Writes 16 floats that map x to 2 * (x + ox) / width - 1 and y to 1 - 2 * (y + oy) / height. At
// 800 by 600 without an offset, pixel (400, 300) lands on (0, 0) and (800, 600) on (1, -1).
void gl2d_ortho_matrix(int width, int height, float* m) {
    std::fill(m, m + 16, 0.0f);
    const float ox = screen_offset_x();
    const float oy = screen_offset_y();
    // A size of zero or less would divide by zero or mirror the picture. The scale then stays 0
    // and every x collapses onto the left edge, as every y does onto the top edge below.
    if (width > 0) {
        m[0] = 2.0f / static_cast<float>(width);
        m[12] = 2.0f * ox / static_cast<float>(width) - 1.0f;
    } else {
        m[12] = -1.0f;
    }
    if (height > 0) {
        m[5] = -2.0f / static_cast<float>(height);
        m[13] = 1.0f - 2.0f * oy / static_cast<float>(height);
    } else {
        m[13] = 1.0f;
    }
    m[10] = -1.0f;
    m[15] = 1.0f;
}

// The offset is compared as well as the size because it is baked into the matrix and can change
// while the size stays the same. The initial width and height of -1 keep a fresh object from
// matching a real size.
bool Projection2D::matches(int w, int h) const {
    return w == width && h == height && screen_offset_x() == offset_x &&
           screen_offset_y() == offset_y;
}

void Projection2D::set(int w, int h) {
    width = w;
    height = h;
    offset_x = screen_offset_x();
    offset_y = screen_offset_y();
    gl2d_ortho_matrix(w, h, m);
}

namespace {
// Room for `extra` more vertices. An exact reserve would reallocate on every call into a growing
// batch, copying it each time; growing at least twofold keeps appends amortised constant.
void reserve_more(std::vector<Vertex2D>& out, size_t extra) {
    const size_t need = out.size() + extra;
    if (need > out.capacity()) out.reserve(std::max(need, out.capacity() * 2));
}
}  // namespace

// Adds to out without clearing it, so several submissions can gather in one batch. The caller must
// compare out_type before mixing batches, since loops come out as lines and fans as triangles. v
// must not point into out, because growing the vector would invalidate it.
void append_decomposed_vertices(PrimitiveType type, const Vertex2D* v, int count,
                                PrimitiveType& out_type, std::vector<Vertex2D>& out) {
    if (!v || count <= 0) return;
    switch (type) {
    case PrimitiveType::Points:
    case PrimitiveType::Lines:
    case PrimitiveType::Triangles:
        out_type = type;
        out.insert(out.end(), v, v + count);
        return;
    case PrimitiveType::LineLoop:
        out_type = PrimitiveType::Lines;
        // out_type is already set here even though a single vertex appends nothing.
        if (count < 2) return;
        reserve_more(out, static_cast<size_t>(count) * 2);
        for (int i = 0; i < count; ++i) {
            out.push_back(v[i]);
            // The modulo closes the loop: three vertices give the segments 0-1, 1-2 and 2-0, six
            // vertices in all.
            out.push_back(v[(i + 1) % count]);
        }
        return;
    case PrimitiveType::TriangleFan:
        out_type = PrimitiveType::Triangles;
        if (count < 3) return;
        reserve_more(out, static_cast<size_t>(count - 2) * 3);
        // A fan of n vertices gives n - 2 triangles around vertex 0: four vertices become 0-1-2
        // and 0-2-3.
        for (int i = 1; i + 1 < count; ++i) {
            out.push_back(v[0]);
            out.push_back(v[i]);
            out.push_back(v[i + 1]);
        }
        return;
    }
    // Any other value: nothing appended, out_type untouched.
}

bool flat_colours(PrimitiveType type, const Vertex2D* v, int count) {
    // The comparison below reads four floats starting at r, which is only valid while r, g, b and
    // a lie together in the struct.
    static_assert(offsetof(Vertex2D, a) == offsetof(Vertex2D, r) + 3 * sizeof(float),
                  "the colour is four floats in a row");
    if (!v || count <= 0) return true;
    int group = 0;
    switch (type) {
    case PrimitiveType::Triangles:
        group = 3;
        break;
    case PrimitiveType::Lines:
        group = 2;
        break;
    // Each vertex of a fan or a loop shares a primitive with the next.
    case PrimitiveType::TriangleFan:
    case PrimitiveType::LineLoop:
        // One group spanning the whole submission makes every vertex compare against the first.
        group = count;
        break;
    default:
        return true;  // points: one vertex each
    }
    // A partial primitive would be completed by the next submission's vertices.
    if (count % group != 0) return false;
    for (int i = 0; i < count; i += group) {
        for (int j = i + 1; j < i + group; ++j) {
            if (std::memcmp(&v[j].r, &v[i].r, 4 * sizeof(float)) != 0) return false;
        }
    }
    return true;
}

// Returns an empty vector for missing or empty input and for a 1 by 1 image, which has no smaller
// level. Level k measures max(1, width >> k) by max(1, height >> k).
std::vector<uint8_t> build_mip_chain(const uint8_t* rgba, int width, int height) {
    std::vector<uint8_t> result;
    if (!rgba || width <= 0 || height <= 0 || std::max(width, height) == 1) return result;

    int levels = 0;
    // Halves the longer side down to 1: a 5 by 3 image gives two levels, 2 by 1 and 1 by 1, which
    // take 8 + 4 = 12 bytes.
    for (int m = std::max(width, height); m > 1; m >>= 1) ++levels;

    size_t total = 0;
    for (int k = 1; k <= levels; ++k) {
        const size_t w = static_cast<size_t>(std::max(1, width >> k));
        const size_t h = static_cast<size_t>(std::max(1, height >> k));
        total += w * h * 4;
    }
    // The full size is allocated before filling because src and dst point into this buffer, and a
    // later reallocation would leave them dangling.
    result.resize(total);

    const uint8_t* src = rgba;
    int sw = width, sh = height;
    uint8_t* dst = result.data();
    for (int k = 1; k <= levels; ++k) {
        const int dw = std::max(1, width >> k);
        const int dh = std::max(1, height >> k);
        for (int y = 0; y < dh; ++y) {
            // The clamp matters once a side has shrunk to 1: both samples then take the same row
            // or column instead of reading past the level.
            const int y0 = std::min(2 * y, sh - 1), y1 = std::min(2 * y + 1, sh - 1);
            for (int x = 0; x < dw; ++x) {
                const int x0 = std::min(2 * x, sw - 1), x1 = std::min(2 * x + 1, sw - 1);
                const uint8_t* t[4] = {
                    src + (static_cast<size_t>(y0) * sw + x0) * 4,
                    src + (static_cast<size_t>(y0) * sw + x1) * 4,
                    src + (static_cast<size_t>(y1) * sw + x0) * 4,
                    src + (static_cast<size_t>(y1) * sw + x1) * 4,
                };
                uint8_t* out = dst + (static_cast<size_t>(y) * dw + x) * 4;
                const unsigned a = unsigned(t[0][3]) + t[1][3] + t[2][3] + t[3][3];
                for (int c = 0; c < 3; ++c) {
                    if (a > 0) {
                        unsigned sum = 0;
                        // Weighting by alpha keeps the colour of transparent texels from bleeding
                        // in. One opaque red texel among three fully transparent ones stays red at
                        // 255, while its alpha drops to (255 + 2) / 4 = 64.
                        for (const uint8_t* p : t) sum += unsigned(p[c]) * p[3];
                        out[c] = static_cast<uint8_t>((sum + a / 2) / a);
                    } else {
                        // With all four texels transparent there is no weight to divide by, so the
                        // colour is a plain rounded average.
                        const unsigned sum = unsigned(t[0][c]) + t[1][c] + t[2][c] + t[3][c];
                        out[c] = static_cast<uint8_t>((sum + 2) / 4);
                    }
                }
                out[3] = static_cast<uint8_t>(a > 0 ? (a + 2) / 4 : 0);
            }
        }
        // The next level is filtered from the one just written, not from the original image.
        src = dst;
        sw = dw;
        sh = dh;
        dst += static_cast<size_t>(dw) * dh * 4;
    }
    return result;
}

}  // namespace tv::detail
