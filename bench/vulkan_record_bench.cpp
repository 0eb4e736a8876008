// vulkan_record_bench.cpp: recording a queue of 10000 mesh draws at a flush, on one thread
// against the parallel-recording pool on 2, 4 and 8 threads. Opens a real window (run under X
// with a Vulkan driver); the times are the flush alone.
#include "backends/vulkan/vulkan_compile.h"
#include "backends/vulkan/vulkan_context.h"
#include "fx3d/parallel_record.h"

#include <benchmark/benchmark.h>

#include <SDL.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

using namespace tv::detail;

// The recorded draws' pipeline: a mesh form, alpha-blended, depth-tested.
VulkanPipelineDesc mesh_pipeline(const VulkanShaderModule& vertex,
                                 const VulkanShaderModule& fragment,
                                 const VulkanDescriptorSetLayout& layout) {
    // The description keeps the addresses of both modules, so they must outlive every use of it;
    // here they are members of the Scene that calls this.
    VulkanPipelineDesc d;
    d.form = VulkanPipelineForm::Mesh;
    d.vertex = &vertex;
    d.fragment = &fragment;
    d.set_layout = layout.layout;
    return d;
}

constexpr uint32_t draw_count = 10000;

// The push block takes 64 bytes for mvp and 48 for rows, 112 in all, which is why the fragment
// shader's colour starts at offset 112. This shader reads mvp alone.
const char* mesh_vert = R"(#version 450
layout(location = 0) in vec3 position;
layout(push_constant) uniform P { mat4 mvp; vec4 rows[3]; } pc;
void main() { gl_Position = pc.mvp * vec4(position, 1.0); }
)";
// The texture is read at one fixed point and is a single white texel, so with a tint of ones each
// fragment comes out as its pushed colour.
const char* mesh_frag = R"(#version 450
layout(set = 0, binding = 0) uniform sampler2D albedo;
layout(set = 2, binding = 0) uniform Environment { vec4 tint; } env;
layout(push_constant) uniform P { layout(offset = 112) vec4 colour; } pc;
layout(location = 0) out vec4 out_colour;
void main() { out_colour = pc.colour * env.tint * texture(albedo, vec2(0.5)); }
)";

// One window, context, pipeline and a queue of draws, made on first use.
struct Scene {
    SDL_Window* window = nullptr;
    // Declared ahead of the objects made through it: members are destroyed in reverse order, so
    // those go before the context does.
    VulkanContext ctx;
    VulkanDescriptorSetLayout layout;
    VulkanDescriptorPool pool;
    VulkanImage image;
    VulkanSampler sampler;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VulkanShaderModule vert, frag;
    VulkanGraphicsPipeline pipeline;
    VulkanBuffer vertices, indices;
    // The master copy of the draws, copied into the context each iteration. Its records hold bare
    // handles, which stay valid as long as the members above.
    std::vector<VulkanContext::MeshDrawRecord> queue;
    std::string error;

    bool make() {
        if (SDL_Init(SDL_INIT_VIDEO) != 0) return fail(SDL_GetError());
        window = SDL_CreateWindow("vulkan record bench", 0, 0, 320, 240, SDL_WINDOW_VULKAN);
        if (!window) return fail(SDL_GetError());
        std::vector<uint32_t> vs, fs;
        const uint32_t host =
            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        const uint8_t white[4] = {255, 255, 255, 255};
        // Twenty floats a vertex, of which only x and y are filled in; z and the rest stay zero.
        float quad[4][20] = {};
        // Each quad is 0.02 wide in clip space, about 3 pixels of the 320-pixel window, so little
        // of the frame's work is filling pixels.
        const float corners[4][2] = {
            {-0.01f, -0.01f}, {0.01f, -0.01f}, {0.01f, 0.01f}, {-0.01f, 0.01f}};
        for (int i = 0; i < 4; ++i) {
            quad[i][0] = corners[i][0];
            quad[i][1] = corners[i][1];
        }
        const uint32_t order[6] = {0, 1, 2, 0, 2, 3};
        // The order matters, since later calls use what earlier ones made: the descriptor needs
        // pool, layout, image and sampler, the pipeline needs modules and layout. The first
        // failure ends the chain with its message in error.
        if (!ctx.initialise(window, error) ||
            !compile_glsl_to_spirv(ShaderStage::Vertex, mesh_vert, vs, error) ||
            !compile_glsl_to_spirv(ShaderStage::Fragment, mesh_frag, fs, error) ||
            !ctx.create_shader_module(vs, vert, error) ||
            !ctx.create_shader_module(fs, frag, error) ||
            !ctx.create_texture_descriptor_layout(layout, error) ||
            !ctx.create_descriptor_pool(pool, error) ||
            !ctx.create_image(1, 1, VK_FORMAT_R8G8B8A8_UNORM,
                              VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, image,
                              error) ||
            !ctx.upload_image_rgba(image, 1, 1, white, error) ||
            !ctx.create_sampler(TextureFilter::Nearest, sampler, error) ||
            !ctx.allocate_texture_descriptor(pool, layout, image, sampler, set, error) ||
            !ctx.create_graphics_pipeline(mesh_pipeline(vert, frag, layout), pipeline, error) ||
            !ctx.create_buffer(sizeof quad, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, host, vertices,
                               error) ||
            !ctx.upload_buffer(vertices, quad, sizeof quad, error) ||
            !ctx.create_buffer(sizeof order, VK_BUFFER_USAGE_INDEX_BUFFER_BIT, host, indices,
                               error) ||
            !ctx.upload_buffer(indices, order, sizeof order, error))
            return fail(error.c_str());
        VulkanContext::MeshDrawRecord record;
        record.pipeline = pipeline.pipeline;
        record.layout = pipeline.layout;
        record.vertex_buffer = vertices.buffer;
        record.index_buffer = indices.buffer;
        record.set0 = record.set1 = set;
        record.index_count = 6;
        // The diagonal of a column-major 4x4 matrix; elements 12 and 13, set per draw below, are
        // its x and y translation.
        record.vertex_push[0] = record.vertex_push[5] = record.vertex_push[10] =
            record.vertex_push[15] = 1.0f;
        record.fragment_push[0] = record.fragment_push[3] = 1.0f;
        queue.assign(draw_count, record);
        // Lays the draws out as 100 columns by 100 rows, 0.018 apart. Draw 250 is column 50, row
        // 2, at x = 0 and y = -0.864.
        for (uint32_t i = 0; i < draw_count; ++i) {
            queue[i].vertex_push[12] = -0.9f + 1.8f * static_cast<float>(i % 100) / 100.0f;
            queue[i].vertex_push[13] = -0.9f + 1.8f * static_cast<float>(i / 100) / 100.0f;
        }
        return true;
    }
    // Returns false so that make() can report and leave in one statement.
    bool fail(const char* why) {
        std::fprintf(stderr, "vulkan_record_bench: %s\n", why);
        return false;
    }
};

// Every run shares one Scene. A failed attempt is remembered too, so later runs get null at once
// instead of trying to open a window again.
Scene* scene() {
    static std::unique_ptr<Scene> made;
    static bool tried = false;
    if (!tried) {
        tried = true;
        made = std::make_unique<Scene>();
        if (!made->make()) made.reset();
    }
    return made.get();
}

// threads 1 is the serial baseline: the same queue recorded inline at the flush.
void BM_FlushMeshDraws(benchmark::State& state) {
    Scene* s = scene();
    if (!s) {
        state.SkipWithError("no Vulkan window");
        return;
    }
    const auto threads = static_cast<uint32_t>(state.range(0));
    // These settings outlive a run, so each run sets all of them; otherwise the previous thread
    // count would carry over.
    tv::set_parallel_recording(threads > 1);
    tv::set_parallel_recording_threads(threads);
    tv::set_parallel_recording_threshold(256);
    std::string error;
    const float tint[4] = {1, 1, 1, 1};
    for (auto _ : state) {
        // The clock is stopped for everything but the flush: starting the frame, copying the queue
        // and ending the frame are left out. It must be running again when the iteration ends.
        state.PauseTiming();
        if (!s->ctx.begin_frame(error)) {
            state.SkipWithError(error.c_str());
            // SkipWithError does not leave the loop by itself.
            break;
        }
        uint32_t offset = 0;
        s->ctx.ensure_environment_block(error);
        s->ctx.write_environment(tint, sizeof tint, offset, error);
        // A copy, so the master queue stays whole and each flush starts from the same 10000 draws.
        s->ctx.pending_draws = s->queue;
        state.ResumeTiming();
        s->ctx.flush_pending_draws(error);
        state.PauseTiming();
        s->ctx.end_frame(error);
        state.ResumeTiming();
    }
    // Counts draws rather than flushes, so the report gives draws a second: 50 iterations count as
    // 500000 items.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * draw_count);
}
// Wall time is used because the main thread's CPU time would miss the work done on the pool's
// threads.
BENCHMARK(BM_FlushMeshDraws)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
