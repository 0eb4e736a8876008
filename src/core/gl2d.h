// gl2d.h: the thin layer through which 2D drawing reaches the active renderer, and the helpers
// every backend shares for 2D batches and CPU mipmaps.
#pragma once

#include "core/renderer.h"

#include <cstdint>
#include <vector>

namespace tv::detail {

bool gl2d_init();
void gl2d_shutdown();
void gl2d_begin(int width, int height);
void gl2d_submit(PrimitiveType type, const Vertex2D* v, int count, uint32_t texture);
// Legacy mode numbers: 0 points, 1 lines, 2 line loop, 3 triangle fan, 4 triangles, else fan.
void gl2d_submit(unsigned mode, const Vertex2D* v, int count, uint32_t texture);
void gl2d_flush();

// Column-major orthographic projection: pixel (0, 0) top left, y down, shifted by the offset.
void gl2d_ortho_matrix(int width, int height, float* out16);

// The 2D projection with the size and screen offset it was made for. The front end begins 2D
// before every sprite, so a backend asks `matches` first and remakes the matrix only on change.
struct Projection2D {
    float m[16] = {};
    int width = -1, height = -1;
    float offset_x = 0.0f, offset_y = 0.0f;
    bool matches(int w, int h) const;
    void set(int w, int h);
};

// Appends v as plain points, lines or triangles (loops and fans decomposed).
void append_decomposed_vertices(PrimitiveType type, const Vertex2D* v, int count,
                                PrimitiveType& out_type, std::vector<Vertex2D>& out);

// Whether every primitive a submission makes has one colour at all its vertices, so that drawn
// flat it gives the picture smooth colours give. Colours are compared bit for bit (two that
// differ only in the sign of a zero are merely drawn the smooth way).
bool flat_colours(PrimitiveType type, const Vertex2D* v, int count);

// Mipmap levels 1 and above of an RGBA8 image, back to back, alpha-weighted box filter.
std::vector<uint8_t> build_mip_chain(const uint8_t* rgba, int width, int height);

}  // namespace tv::detail
