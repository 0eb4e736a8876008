// batch2d.cpp: the 2D submission plan every backend translates.
#include "core/batch2d.h"

#include "core/gl2d.h"

#include <algorithm>
#include <cmath>

namespace tv::detail {

// Turns one 2D submission into list vertices in a pending batch, in three steps: classify the run,
// plan how it joins the batch, then apply the plan. Planning only reads the batch, so the caller
// can flush between plan and apply when the step is Start or StartFull. The batch is the one state
// carried between submissions, and the caller owns it. The remaining functions map primitives and
// sample counts onto the shared pipeline numbering.
Run2D classify_run_2d(PrimitiveType type, int count) {
    Run2D run;
    if (count <= 0) return run;
    const auto n = static_cast<uint64_t>(count);
    switch (type) {
    case PrimitiveType::Points:
    case PrimitiveType::Lines:
    case PrimitiveType::Triangles:
        run.primitive = type;
        run.vertices = n;
        break;
    case PrimitiveType::TriangleFan:
        run.primitive = PrimitiveType::Triangles;
        // A fan of 5 gives 3 * (5 - 2) = 9 vertices. Below 3 or past the maximum the count stays
        // 0, which plan_run_2d turns into Ignore.
        if (count >= 3 && count <= max_fan_vertices) run.vertices = 3 * (n - 2);
        break;
    case PrimitiveType::LineLoop:
        run.primitive = PrimitiveType::Lines;
        if (count >= 2 && count <= max_loop_vertices) run.vertices = 2 * n;
        break;
    }
    // Any other value decomposes to nothing.
    return run;
}

Plan2D plan_run_2d(const Batch2D& batch, PrimitiveType type, const Vertex2D* v, int count,
                   uint32_t texture, uint32_t program, uint64_t limit) {
    Plan2D plan;
    if (!v || count <= 0) return plan;
    const Run2D run = classify_run_2d(type, count);
    if (run.vertices == 0) return plan;
    plan.key.primitive = run.primitive;
    plan.key.texture = texture;
    plan.key.program = program;
    plan.key.normal = normal_pass_run(v);
    // Tested first, so a run longer than the limit still starts on an empty batch, and a stale key
    // is not compared.
    if (batch.empty()) {
        plan.step = Step2D::Start;
    } else if (static_cast<uint64_t>(batch.vertices.size()) + run.vertices > limit) {
        // The limit is inclusive: 65530 pending vertices plus a quad's 6 make 65536 and may still
        // append. Fullness outranks the key, so a matching run also lands here.
        plan.step = Step2D::StartFull;
    } else {
        plan.step = plan.key == batch.key ? Step2D::Append : Step2D::Start;
    }
    return plan;
}

bool apply_run_2d(Batch2D& batch, const Plan2D& plan, PrimitiveType type, const Vertex2D* v,
                  int count) {
    if (plan.step == Step2D::Ignore) return true;
    bool kept = true;
    if (plan.step != Step2D::Append) {
        // Must be read before the clear: vertices still present here mean the flush did not draw
        // them.
        kept = batch.empty();
        batch.clear();
        batch.key = plan.key;
    }
    // A batch whose primitives each have one colour is drawn by the flat-colour build.
    if (!batch.smooth) batch.smooth = !flat_colours(type, v, count);
    if (type == PrimitiveType::TriangleFan && count == 4) {
        // A quad, what every sprite sends: its two triangles straight in.
        std::vector<Vertex2D>& out = batch.vertices;
        const size_t need = out.size() + 6;
        // Reserving only `need` could reallocate on every quad; at least doubling the capacity
        // keeps appends cheap on average.
        if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
        for (const int i : {0, 1, 2, 0, 2, 3}) out.push_back(v[i]);
        return kept;
    }
    PrimitiveType appended = plan.key.primitive;
    append_decomposed_vertices(type, v, count, appended, batch.vertices);
    return kept;
}

Topology2D topology_2d(PrimitiveType primitive) {
    switch (primitive) {
    case PrimitiveType::Points:
        return Topology2D::Points;
    case PrimitiveType::Lines:
    case PrimitiveType::LineLoop:
        return Topology2D::Lines;
    case PrimitiveType::Triangles:
    case PrimitiveType::TriangleFan:
        break;
    }
    return Topology2D::Triangles;
}

PrimitiveType topology_primitive(Topology2D topology) {
    switch (topology) {
    case Topology2D::Points:
        return PrimitiveType::Points;
    case Topology2D::Lines:
        return PrimitiveType::Lines;
    case Topology2D::Triangles:
        break;
    }
    return PrimitiveType::Triangles;
}

// For example 2 samples give bucket 1, 4 give 2 and 16 give 3, so the result stays below
// sample_bucket_count.
int sample_bucket(int samples) {
    if (samples <= 1) return 0;
    if (samples <= 3) return 1;
    return samples <= 7 ? 2 : 3;
}

}  // namespace tv::detail
