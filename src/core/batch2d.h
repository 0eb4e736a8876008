// batch2d.h: what every backend decides alike about 2D submissions: how a run is classified,
// when it starts a new batch, which program variant draws a batch, and which pipeline slot.
// The backends translate the plan into their own API and decide none of it themselves.
#pragma once

#include "core/blending.h"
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

// The 2D pipelines a backend keeps, one per sample bucket, blend equation and list topology,
// numbered alike on every backend: slot = (bucket * blend_2d_count + blend) * topologies +
// topology.
enum class Topology2D : uint8_t { Points, Lines, Triangles };
constexpr int topology_2d_count = 3;
// The list topology a batch of `primitive` draws with (loops as lines, fans as triangles).
Topology2D topology_2d(PrimitiveType primitive);
PrimitiveType topology_primitive(Topology2D topology);
// Sample counts 1, 2-3, 4-7 and 8 or more (0 and below count as 1).
constexpr int sample_bucket_count = 4;
int sample_bucket(int samples);
constexpr int pipeline_slots_per_bucket_2d = blend_2d_count * topology_2d_count;
constexpr int pipeline_slot_2d_count = sample_bucket_count * pipeline_slots_per_bucket_2d;
// -1 for a blend, topology or bucket out of range.
constexpr int pipeline_slot_2d(Blend2D blend, Topology2D topology, int bucket = 0) {
    const int b = static_cast<int>(blend), t = static_cast<int>(topology);
    if (b < 0 || b >= blend_2d_count || t < 0 || t >= topology_2d_count || bucket < 0 ||
        bucket >= sample_bucket_count)
        return -1;
    return (bucket * blend_2d_count + b) * topology_2d_count + t;
}
struct PipelineSlot2D {
    int bucket = 0;
    Blend2D blend = Blend2D::Alpha;
    Topology2D topology = Topology2D::Triangles;
};
// What a slot of 0 .. pipeline_slot_2d_count - 1 stands for.
constexpr PipelineSlot2D pipeline_slot_2d_parts(int slot) {
    PipelineSlot2D parts;
    parts.topology = static_cast<Topology2D>(slot % topology_2d_count);
    parts.blend = static_cast<Blend2D>(slot / topology_2d_count % blend_2d_count);
    parts.bucket = slot / pipeline_slots_per_bucket_2d;
    return parts;
}

// The 2D projection of every backend is gl2d_ortho_matrix (core/gl2d.h).

}  // namespace tv::detail
