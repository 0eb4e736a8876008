// ac3d_bench.cpp: AC3D load throughput of a large generated file, and the per-draw cost of
// evaluating 100 property animations and visibility rules (which must allocate nothing).
#include "assets/ac3d.h"
#include "assets/model3d.h"
#include "fx3d/surface3d_internal.h"

#include "alloc_counter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {
// A grid of quads split over several objects and two materials.
const std::string& large_file() {
    // The lambda runs on the first call and the static keeps its result, so later calls return the
    // same text. BM_Ac3dLoad asks for it before its loop, which keeps the generation out of the
    // timing.
    static const std::string text = [] {
        std::string s =
            "AC3Db\nMATERIAL \"a\" rgb 1 0 0 amb 0.2 0.2 0.2 emis 0 0 0 spec 0 0 0 shi 0 trans 0\n"
            "MATERIAL \"b\" rgb 0 1 0 amb 0.2 0.2 0.2 emis 0 0 0 spec 0 0 0 shi 0 trans 0\n"
            "OBJECT world\nkids 16\n";
        // side counts vertices along an edge, so an object has 159 * 159 = 25281 quads. Two
        // triangles each over 16 objects gives 808992.
        constexpr int side = 160;  // 16 objects of 159 * 159 quads: about 800,000 triangles
        char line[160];
        for (int o = 0; o < 16; ++o) {
            s += "OBJECT poly\nname \"part" + std::to_string(o) + "\"\nloc " + std::to_string(o) +
                 " 0 0\n";
            s += "numvert " + std::to_string(side * side) + "\n";
            for (int z = 0; z < side; ++z)
                for (int x = 0; x < side; ++x) {
                    // The heights cycle through 0 to 0.06 so the grid is not flat: x = 3, z = 4
                    // gives 12 % 7 = 5, a height of 0.05.
                    std::snprintf(line, sizeof line, "%.4f %.4f %.4f\n", x * 0.1,
                                  0.01 * ((x * z) % 7), z * 0.1);
                    s += line;
                }
            // This count has to equal the number of SURF blocks written by the loops below, which
            // stop one short of side in both directions.
            s += "numsurf " + std::to_string((side - 1) * (side - 1)) + "\n";
            for (int z = 0; z + 1 < side; ++z)
                for (int x = 0; x + 1 < side; ++x) {
                    // Vertices were written row by row, so the index is z * side + x. For x = 2, z
                    // = 1 the corners are a = 162, b = 163, c = 322 and d = 323.
                    const int a = z * side + x, b = a + 1, c = a + side, d = c + 1;
                    // The refs go round the quad as a, c, d, b; a, b, c, d would cross over
                    // itself. Columns alternate the flags 0x00 and 0x10 and rows alternate the two
                    // materials, so all four combinations occur in an object.
                    std::snprintf(line, sizeof line,
                                  "SURF 0x%d0\nmat %d\nrefs 4\n%d 0 0\n%d 0 1\n%d 1 1\n%d 1 0\n",
                                  (x & 1), (z & 1), a, c, d, b);
                    s += line;
                }
            // Closes the object as a leaf. The world's "kids 16" has to match the number of
            // objects this loop writes.
            s += "kids 0\n";
        }
        return s;
    }();
    return text;
}

void BM_Ac3dLoad(benchmark::State& state) {
    const std::string& text = large_file();
    size_t triangles = 0;
    for (auto _ : state) {
        // Declared before the scope that refers to it, so it is destroyed after the scope. Both
        // are new in each iteration and carry nothing over.
        std::vector<tv::detail::DeferredMesh> deferred;
        tv::detail::DeferredMeshScope scope(deferred);
        tv::Model* m = tv::detail::load_ac3d_model_from_memory(text, "bench.ac");
        // SkipWithError does not leave the loop by itself, hence the break.
        if (!m) {
            state.SkipWithError("load failed");
            break;
        }
        // Reset per iteration so that the counter reports one load's triangles and not the sum
        // over all iterations.
        triangles = 0;
        for (const tv::ModelPart& p : m->parts) triangles += p.mesh->indices.size() / 3;
        tv::destroy_model(m);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    state.counters["triangles"] = double(triangles);
    state.counters["file_mb"] = double(text.size()) / 1e6;
}
BENCHMARK(BM_Ac3dLoad)->Unit(benchmark::kMillisecond);

// 100 parts, 100 animations (rotations, translations, spins, blends), 20 visibility rules.
tv::Model& animated_model() {
    static tv::Model m = [] {
        tv::Model model;
        for (int i = 0; i < 100; ++i) {
            tv::ModelPart p;
            p.name = "part" + std::to_string(i);
            model.parts.push_back(p);
            tv::ModelAnimation a;
            a.type = i % 4;
            // Ten property names serve 100 animations, so each property drives ten of them.
            a.property = "prop" + std::to_string(i % 10);
            // Each animation names its own part and the next, wrapping from part99 to part0, so
            // every part is the target of two animations.
            a.objects = {p.name, "part" + std::to_string((i + 1) % 100)};
            a.axis = glm::vec3(0, 0, 1);
            a.interpolation = {{0, 0}, {1, 45}, {2, 90}};
            model.animations.push_back(a);
        }
        for (int i = 0; i < 20; ++i) {
            tv::ModelVisibility v;
            // Rules fall on every fifth part, part0 to part95; the other 80 parts have none.
            v.objects = {"part" + std::to_string(i * 5)};
            v.condition.type = 7;
            tv::ModelCondition c;
            c.type = 2;
            c.property = "prop" + std::to_string(i % 10);
            c.value = -1.0f;
            // The same leaf condition twice under one parent makes the evaluation walk a nested
            // list.
            v.condition.conditions = {c, c};
            model.visibility.push_back(v);
        }
        // Sets prop0 to prop9 to 0, 0.5 and so on up to 4.5, covering the names used by the
        // animations and rules above.
        for (int i = 0; i < 10; ++i)
            tv::set_model_property(&model, "prop" + std::to_string(i), 0.5f * i);
        return model;
    }();
    return m;
}

void BM_AnimationEvaluationPerDraw(benchmark::State& state) {
    const tv::Model& m = animated_model();
    // Read after the model is built, so the allocations of its construction are not charged to the
    // draws.
    const long long before = allocation_count();
    for (auto _ : state) {
        for (const tv::ModelPart& p : m.parts) {
            if (!tv::detail::model_part_visible(m, p)) continue;
            benchmark::DoNotOptimize(tv::detail::model_animation_alpha(m, p));
            benchmark::DoNotOptimize(tv::detail::model_animation_transform(m, p));
        }
    }
    // One iteration is a pass over all 100 parts, so the quotient is allocations per model drawn,
    // not per part.
    state.counters["allocations_per_draw"] =
        double(allocation_count() - before) / double(state.iterations());
}
BENCHMARK(BM_AnimationEvaluationPerDraw)->Unit(benchmark::kMicrosecond);
}  // namespace

BENCHMARK_MAIN();
