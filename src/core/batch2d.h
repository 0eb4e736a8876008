// batch2d.h: what every backend decides alike about 2D submissions: how a run is classified,
// when it starts a new batch, which program variant draws a batch, and the 2D blend equations.
// The backends translate the plan into their own API and decide none of it themselves.
#pragma once

#include "core/renderer.h"

#include <cstdint>
#include <vector>

namespace tv::detail {

// A fan of n vertices becomes 3 * (n - 2) list vertices and a loop 2 * n; past these counts that
// no longer fits in an int, the vertex count every backend's draw call takes.
constexpr int max_fan_vertices = 715827884;
constexpr int max_loop_vertices = 1073741823;
// The vertex count past which a batch is drawn before the next run joins it (one run is never
// split). Small enough for one draw's vertices to stay in a driver's working set.
constexpr uint64_t default_batch_vertices = 65536;

// What one submission adds: its primitive after decomposition (points, lines or triangles) and
// its vertex count then; `vertices` 0 means the call draws nothing and changes nothing.
struct Run2D {
    PrimitiveType primitive = PrimitiveType::Points;
    uint64_t vertices = 0;
};
Run2D classify_run_2d(PrimitiveType type, int count);

// A normal pass colours every vertex of a call alike, with alpha -1 (the 2D shaders read it so).
inline bool normal_pass_run(const Vertex2D* v) { return v[0].a < 0.0f; }

// Everything a batch is drawn with that its runs must share.
struct BatchKey2D {
    PrimitiveType primitive = PrimitiveType::Triangles;  // points, lines or triangles
    uint32_t texture = 0;                                // the backend's white texture for 0
    uint32_t program = 0;  // the program current when the run came (the backend's own id)
    bool normal = false;   // the batch belongs to a normal pass
};
inline bool operator==(const BatchKey2D& a, const BatchKey2D& b) {
    return a.primitive == b.primitive && a.texture == b.texture && a.program == b.program &&
           a.normal == b.normal;
}

struct Batch2D {
    std::vector<Vertex2D> vertices;  // already decomposed into list primitives
    BatchKey2D key;                  // meaningful while `vertices` is not empty
    bool smooth = false;             // some primitive mixes colours: no flat-colour program
    bool empty() const { return vertices.empty(); }
    void clear() {
        vertices.clear();
        smooth = false;
    }
};

enum class Step2D : uint8_t {
    Ignore,     // the call draws nothing: leave the batch alone
    Append,     // the run joins the pending batch
    Start,      // flush the pending batch (if any), then the run starts a new one
    StartFull,  // as Start, and the pending batch was full: hand it to the device at once
};
struct Plan2D {
    Step2D step = Step2D::Ignore;
    BatchKey2D key;  // the run's key
};

// How a run of `count` vertices of `type`, textured with `texture` (0 already replaced) and
// drawn by `program`, joins `batch`, whose vertex count may reach `limit`.
Plan2D plan_run_2d(const Batch2D& batch, PrimitiveType type, const Vertex2D* v, int count,
                   uint32_t texture, uint32_t program, uint64_t limit = default_batch_vertices);

// Carries out a plan after the flush it asked for. A batch the flush could not draw is given up
// rather than drawn with the new run's state (its runs were gathered under another one): false
// then, so the backend can say so.
bool apply_run_2d(Batch2D& batch, const Plan2D& plan, PrimitiveType type, const Vertex2D* v,
                  int count);

// The build of the built-in 2D program a batch is drawn with: one colour per primitive needs
// no interpolation; a normal pass has a fragment stage of its own.
enum class Program2D : uint8_t { Flat, Smooth, Normal };
inline Program2D program_2d_for(const Batch2D& batch) {
    if (batch.key.normal) return Program2D::Normal;
    return batch.smooth ? Program2D::Smooth : Program2D::Flat;
}

// The five blend equations of 2D drawing; every BlendMode and premultiplied setting is one.
enum class Blend2D : uint8_t { Alpha, Premultiplied, Additive, Multiply, Screen };
constexpr int blend_2d_count = 5;
// A mode past the last behaves as alpha blending, and premultiplied alpha turns alpha blending
// into the premultiplied equation, for every primitive.
Blend2D blend_2d(BlendMode mode, bool premultiplied);

enum class BlendFactor : uint8_t {
    Zero,
    One,
    SrcAlpha,
    OneMinusSrcAlpha,
    DstColour,
    OneMinusSrcColour
};
struct BlendFactors2D {
    BlendFactor src_colour, dst_colour, src_alpha, dst_alpha;
};
// The alpha channel is always composited as coverage (ONE, ONE_MINUS_SRC_ALPHA; additive adds
// it), so drawing into an opaque target leaves it opaque whatever the colour equation.
BlendFactors2D blend_2d_factors(Blend2D blend);

}  // namespace tv::detail
