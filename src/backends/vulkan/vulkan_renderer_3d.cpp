// vulkan_renderer_3d.cpp: 3D drawing of the Vulkan renderer: mesh, instanced, terrain and sky
// draws, the 3D clears, and the lazy pipeline caches keyed by sample count, wireframe and the
// features the fragment program is specialised to.
#include "backends/vulkan/vulkan_renderer.h"

#include "backends/vulkan/vulkan_mesh_blocks.h"
#include "core/blending.h"
#include "core/shader_paths.h"
#include "fx3d/surface3d_records.h"

#include <filesystem>
#include <map>

namespace tv::detail {

namespace {

// Added to the sample count, so one int carries both: 4 samples solid give 4, 4 samples in
// wireframe give 1004. The two ranges stay apart as long as sample counts are below 1000.
constexpr int wireframe_key = 1000;
// Indexed by slot % 3, so the order is part of the slot numbering. Slot 5 is blend class 1 with
// entry 2, no culling.
constexpr uint32_t cull_modes[3] = {VK_CULL_MODE_BACK_BIT, VK_CULL_MODE_FRONT_BIT,
                                    VK_CULL_MODE_NONE};

int cache_key(int samples, bool wireframe) { return samples + (wireframe ? wireframe_key : 0); }

// Loads a vertex and fragment pair once; a failed load leaves neither and is tried again.
bool load_pair(VulkanContext& context, const char* vertex_file, const char* fragment_file,
               VulkanShaderModule& vertex, VulkanShaderModule& fragment, std::string& error) {
    // The module handles themselves are the "already loaded" flags. A null fragment_file asks for
    // a vertex module alone, and the state of `fragment` is then ignored.
    if (vertex.module && (fragment.module || !fragment_file)) return true;
    // The root is looked up with the vertex file only, and the fragment file is taken from the
    // same root, so a pair never mixes two shader directories.
    const std::filesystem::path root = find_shader_root(vertex_file);
    if (!context.load_shader_module(root / vertex_file, vertex, error) ||
        (fragment_file && !context.load_shader_module(root / fragment_file, fragment, error))) {
        // Both go even when only the fragment file failed. A vertex module left behind would not
        // satisfy the test at the top, and the next attempt would load over a live handle.
        context.destroy_shader_module(vertex);
        context.destroy_shader_module(fragment);
        return false;
    }
    return true;
}

// The three programs of mesh draws; instanced draws share the plain fragment program.
enum class MeshKind { plain, instanced, terrain };

// The cache keys do not record the kind, and terrain numbers its feature bits separately, so equal
// keys in two of these maps can name different pipelines. The maps must stay separate.
std::map<uint64_t, MeshPipelineSlots>& cache_of(VulkanRenderer& r, MeshKind kind) {
    switch (kind) {
    case MeshKind::plain:
        return r.mesh_pipelines;
    case MeshKind::instanced:
        return r.mesh_instanced_pipelines;
    case MeshKind::terrain:
        break;
    }
    return r.terrain_pipelines;
}

// Loads the kind's modules once; false with the loader's message.
bool load_modules(VulkanRenderer& r, MeshKind kind, const VulkanShaderModule*& vertex,
                  const VulkanShaderModule*& fragment) {
    if (kind == MeshKind::terrain) {
        if (!load_pair(r.context, "vulkan/vulkan_terrain.vert.spv",
                       "vulkan/vulkan_terrain.frag.spv", r.terrain_vertex_module,
                       r.terrain_fragment_module, r.error_message))
            return false;
        // The pointers handed out refer to members of the renderer, so they outlive this call but
        // not destroy_3d_resources.
        vertex = &r.terrain_vertex_module;
        fragment = &r.terrain_fragment_module;
        return true;
    }
    // Instanced draws pass through here too, because their fragment program comes from this pair.
    // Only the vertex pointer is replaced below.
    if (!load_pair(r.context, "vulkan/vulkan_mesh3d.vert.spv", "vulkan/vulkan_mesh3d.frag.spv",
                   r.mesh_vertex_module, r.mesh_fragment_module, r.error_message))
        return false;
    vertex = &r.mesh_vertex_module;
    fragment = &r.mesh_fragment_module;
    if (kind == MeshKind::instanced) {
        // Fills the reference parameter of load_pair. With no fragment file nothing is loaded into
        // it, and on failure it is handed to the destroy call still empty.
        VulkanShaderModule none;
        if (!load_pair(r.context, "vulkan/vulkan_mesh3d_instanced.vert.spv", nullptr,
                       r.mesh_instanced_vertex_module, none, r.error_message))
            return false;
        vertex = &r.mesh_instanced_vertex_module;
    }
    return true;
}

// The pipeline of one slot, its fragment program specialised to `features`. Terrain has only
// the opaque slots.
bool make_slot(VulkanRenderer& r, MeshKind kind, int samples, bool wireframe, uint32_t features,
               int slot, VulkanGraphicsPipeline& out) {
    const VulkanShaderModule* vertex = nullptr;
    const VulkanShaderModule* fragment = nullptr;
    if (!load_modules(r, kind, vertex, fragment)) return false;
    // Both arrays below have mesh_feature_count elements whatever the kind, so
    // terrain_feature_count must not grow beyond that.
    const uint32_t count = kind == MeshKind::terrain ? terrain_feature_count : mesh_feature_count;
    VkSpecializationMapEntry entries[mesh_feature_count];
    VkBool32 values[mesh_feature_count];
    for (uint32_t i = 0; i < count; ++i) {
        // Bit i of `features` becomes the specialization constant with id i, stored at byte 4 * i.
        // With features 5 the first three values are true, false, true. The constant ids in the
        // shaders have to follow the same bit order.
        entries[i] = {i, static_cast<uint32_t>(sizeof(VkBool32) * i), sizeof(VkBool32)};
        values[i] = (features >> i) & 1u ? VK_TRUE : VK_FALSE;
    }
    const VkSpecializationInfo constants{count, entries, sizeof(VkBool32) * count, values};
    // Opaque, alpha and additive classes; alpha is coverage in each, so a translucent mesh over
    // an opaque surface leaves it opaque.
    const int blend_class = slot / 3;
    VulkanPipelineDesc d;
    d.form = VulkanPipelineForm::Mesh;
    d.vertex = vertex;
    d.fragment = fragment;
    // This points at locals of this function, so the description must not be kept after the
    // pipeline has been created.
    d.fragment_constants = &constants;
    d.set_layout = r.texture_layout.layout;
    d.samples = samples;
    d.blending = blend_class != 0;
    if (d.blending) d.blend = mesh_blend_factors(static_cast<MeshBlend>(blend_class));
    d.instanced = kind == MeshKind::instanced;
    // A slot is blend class times three plus cull index. Slot 4 gives class 1 and index 1:
    // blended, front faces culled.
    d.cull_mode = cull_modes[slot % 3];
    // Only opaque slots write depth. A blended surface that did so would hide what is drawn behind
    // it later, although it should show through.
    d.depth_write = blend_class == 0;
    d.wireframe = wireframe;
    // The mesh programs read the ring as a storage block (see vulkan_mesh3d.frag); terrain keeps
    // the uniform block, since lavapipe runs its program off a storage block many times slower.
    d.storage_environment = kind != MeshKind::terrain;
    return r.context.create_graphics_pipeline(d, out, r.error_message);
}

// Slots 0 to 2 are the opaque class, so stopping at three is what restricts terrain to opaque
// drawing.
int slot_count(MeshKind kind) { return kind == MeshKind::terrain ? 3 : mesh_pipeline_slots; }

// A whole entry (nine slots, or the three opaque ones of terrain), completing one that draws
// began; the slots this call made go again when one fails.
MeshPipelineSlots* ensure_entry(VulkanRenderer& r, MeshKind kind, int samples, bool wireframe,
                                uint32_t features) {
    const VulkanShaderModule* vertex = nullptr;
    const VulkanShaderModule* fragment = nullptr;
    if (!load_modules(r, kind, vertex, fragment)) return nullptr;
    auto& cache = cache_of(r, kind);
    const uint64_t key = mesh_cache_key(samples, wireframe, features);
    auto found = cache.find(key);
    // The work is done on a copy, and the map is written only once all slots exist. A failure
    // therefore leaves the cached entry as it was.
    MeshPipelineSlots slots = found != cache.end() ? found->second : MeshPipelineSlots{};
    bool complete = true;
    for (int slot = 0; slot < slot_count(kind); ++slot) complete = complete && slots[slot].pipeline;
    if (complete && found != cache.end()) return &found->second;
    for (int slot = 0; slot < slot_count(kind); ++slot) {
        if (slots[slot].pipeline) continue;
        if (!make_slot(r, kind, samples, wireframe, features, slot, slots[slot])) {
            // Slots copied from the cached entry still belong to it and must survive. If slot 0
            // was cached, 1 and 2 were made here and 3 fails, then 1 and 2 are destroyed and 0
            // stays. `found` is still valid, since nothing has been inserted meanwhile.
            for (int made = 0; made < slot; ++made) {
                if (found == cache.end() || !found->second[made].pipeline)
                    r.context.destroy_graphics_pipeline(slots[made]);
            }
            return nullptr;
        }
    }
    // Map nodes do not move, so the pointer stays good while other keys are added, until the cache
    // is cleared.
    return &(cache[key] = slots);
}

// The pipeline of one slot for a draw, made on its first use; an empty one for the blended
// slots of terrain, which the recording refuses.
const VulkanGraphicsPipeline* slot_pipeline(VulkanRenderer& r, MeshKind kind, int samples,
                                            bool wireframe, uint32_t features, int slot) {
    // Separates two outcomes for the caller: null means that creation failed and error_message is
    // set, while this empty pipeline means that the kind has no such slot.
    static const VulkanGraphicsPipeline none;
    if (slot >= slot_count(kind)) return &none;
    auto& cache = cache_of(r, kind);
    const uint64_t key = mesh_cache_key(samples, wireframe, features);
    auto found = cache.find(key);
    // An entry can exist with this slot still empty, when earlier draws used other slots of the
    // same key. The slot is then made and added to that entry.
    if (found != cache.end() && found->second[slot].pipeline) return &found->second[slot];
    VulkanGraphicsPipeline pipeline;
    if (!make_slot(r, kind, samples, wireframe, features, slot, pipeline)) return nullptr;
    // The entry is looked up or created only after the pipeline exists, so a failed creation
    // leaves no empty entry behind.
    MeshPipelineSlots& slots = cache[key];
    slots[slot] = pipeline;
    return &slots[slot];
}

// The descriptor set of a texture id, 0 standing for the default texture, made ready for
// sampling; false with the message when the id names nothing.
bool sampled_set(VulkanRenderer& r, uint32_t id, VkDescriptorSet& out) {
    ResolvedTexture t;
    if (!r.resolve_texture(id != 0 ? id : r.default_texture, t) || !t.image || !t.set) {
        r.error_message = "Vulkan mesh texture handle is not registered.";
        return false;
    }
    if (!r.context.prepare_image_for_sampling(*t.image, r.error_message)) return false;
    out = t.set;
    return true;
}

// A material's texture repeats (models wrap their coordinates); what has no repeating form,
// render targets and the default texture, samples as it does elsewhere.
bool material_set(VulkanRenderer& r, uint32_t id, VkDescriptorSet& out) {
    if (!sampled_set(r, id, out)) return false;
    VkDescriptorSet wrapped = VK_NULL_HANDLE;
    // Only ids in texture_entries are asked for a repeating set. A false result fails the draw,
    // while success with a null set keeps the one from sampled_set.
    if (r.texture_entries.count(id) && !r.material_texture_set(id, wrapped)) return false;
    if (wrapped) out = wrapped;
    return true;
}

// Unlike sampled_set, id 0 gets no default here: it is looked up like any other id. Callers for
// which an array is optional have to test for 0 first.
bool array_set(VulkanRenderer& r, uint32_t id, const char* message, VkDescriptorSet& out) {
    auto it = r.texture_array_entries.find(id);
    if (it == r.texture_array_entries.end() || !it->second.descriptor_set) {
        r.error_message = message;
        return false;
    }
    if (!r.context.prepare_image_for_sampling(it->second.image, r.error_message)) return false;
    out = it->second.descriptor_set;
    return true;
}

// The index is the set's role in mesh_draw: 0 base texture or terrain albedo, 1 normals, 3
// metallic and roughness, 4 shadow map, 5 local shadow atlas.
struct DrawSets {
    VkDescriptorSet set[6] = {};
};

// The draw names a normal map of a single texel, which the program then reads without
// filtering.
bool one_texel(VulkanRenderer& r, uint32_t id) {
    // An id that cannot be resolved merely counts as "not one texel" here. The error is reported
    // later, when material_set asks for the same id.
    ResolvedTexture t;
    return id != 0 && r.resolve_texture(id, t) && t.image && t.image->width == 1 &&
           t.image->height == 1;
}

// The common path of all mesh draws: pick the pipeline, flush the 2D batch, fill the constants and
// the environment, gather the sets, then record. Nothing is recorded for the mesh until all of
// these have succeeded. `instances` is null and `count` 1 for draws that are not instanced.
bool mesh_draw(VulkanRenderer& r, VulkanMesh& mesh, const MeshDrawParams& p, MeshKind kind,
               VulkanInstanceBuffer* instances, uint64_t count) {
    const bool terrain = kind == MeshKind::terrain;
    const int slot = mesh_pipeline_slot(p.blend, p.cull);
    // A negative slot has to stop here, since make_slot would use it to index the cull table.
    if (slot < 0) {
        r.error_message = "Invalid Vulkan mesh draw state.";
        return false;
    }
    // One fragment program per combination of features drawn with.
    const uint32_t features =
        terrain ? terrain_features(p) : mesh_features(p, one_texel(r, p.normal_map));
    // The sample count comes from the target being drawn to, because Vulkan requires pipeline and
    // render pass to agree on it. Style 2 selects wireframe.
    const VulkanGraphicsPipeline* pipeline =
        slot_pipeline(r, kind, r.active_target_samples(), p.style == 2, features, slot);
    if (!pipeline) return false;
    // Sprites gathered before this mesh must be recorded before it, or they would land on top.
    // Draws refused above leave the batch pending.
    r.flush_2d();
    // The two arrays hold 28 + 4 floats, 128 bytes together, which is the smallest push constant
    // limit a Vulkan device may have.
    float vertex_push[28];
    float fragment_push[4];
    fill_mesh_push(vertex_push, fragment_push, p);

    DrawSets sets;
    // One buffer serves both kinds, so the mesh environment must fit into the terrain maximum as
    // well. environment_bytes tells the recording how much of it was filled.
    alignas(16) float environment[terrain_environment_max_bytes / 4];
    uint64_t environment_bytes = 0;
    if (!terrain) {
        if (!material_set(r, p.texture, sets.set[0]) ||
            !material_set(r, p.normal_map, sets.set[1]) ||
            !material_set(r, p.metallic_roughness, sets.set[3]))
            return false;
        environment_bytes = fill_mesh_environment(environment, p);
    } else {
        if (!array_set(r, p.terrain_albedo, "Vulkan terrain albedo array handle is not registered.",
                       sets.set[0]))
            return false;
        // The albedo array stands in when the draw names no normal array, so this set is not null.
        sets.set[1] = sets.set[0];
        if (p.terrain_normals != 0 &&
            !array_set(r, p.terrain_normals,
                       "Vulkan terrain normal array handle is not registered.", sets.set[1]))
            return false;
        environment_bytes = fill_terrain_environment(environment, p);
    }
    // Draws without shadows pass id 0 and get the default texture, so both sets are filled in any
    // case.
    if (!sampled_set(r, p.shadow_map, sets.set[4]) ||
        !sampled_set(r, p.local_shadow_atlas, sets.set[5]))
        return false;

    // Draws keep the contents they were given: what an update writes later goes elsewhere.
    VkDeviceSize vertex_offset = 0, instance_offset = 0;
    const VkBuffer vertex_buffer =
        r.contents_source(mesh.vertex_buffer, mesh.vertices, vertex_offset);
    const VkBuffer instance_buffer =
        instances ? r.contents_source(instances->buffer, instances->contents, instance_offset)
                  : VK_NULL_HANDLE;
    // The last argument has the same value as storage_environment in make_slot, so change the two
    // together. The cast of `count` loses nothing: it is 1, or draw_mesh_instanced has held it to
    // 32 bits.
    return r.context.record_mesh_draw(
        pipeline->pipeline, pipeline->layout, vertex_buffer, mesh.index_buffer.buffer,
        mesh.index_count, sets.set[0], sets.set[1], vertex_push, fragment_push, environment,
        environment_bytes, r.error_message, instance_buffer, static_cast<uint32_t>(count),
        sets.set[3], sets.set[4], sets.set[5], vertex_offset, instance_offset, !terrain);
}

}  // namespace

// Features fill the upper 32 bits, samples and wireframe the lower. Features 5 with 4 samples in
// wireframe give 5 << 32 | 1004. The widening must come before the shift, as shifting a 32-bit
// value by 32 is undefined.
uint64_t mesh_cache_key(int samples, bool wireframe, uint32_t features) {
    return static_cast<uint64_t>(features) << 32 |
           static_cast<uint32_t>(cache_key(samples, wireframe));
}

MeshPipelineSlots* VulkanRenderer::ensure_mesh_pipelines(int samples, bool wireframe,
                                                         uint32_t features) {
    return ensure_entry(*this, MeshKind::plain, samples, wireframe, features);
}

// The plain entry of the same key is completed first, so success means that both kinds are ready.
// If the plain one fails, the instanced one is not attempted.
MeshPipelineSlots* VulkanRenderer::ensure_mesh_instanced_pipelines(int samples, bool wireframe,
                                                                   uint32_t features) {
    if (!ensure_mesh_pipelines(samples, wireframe, features)) return nullptr;
    return ensure_entry(*this, MeshKind::instanced, samples, wireframe, features);
}

MeshPipelineSlots* VulkanRenderer::ensure_terrain_pipelines(int samples, bool wireframe,
                                                            uint32_t features) {
    return ensure_entry(*this, MeshKind::terrain, samples, wireframe, features);
}

// Loads modules without building pipelines. It stops at the first failure but keeps what was
// loaded, so a later call resumes there.
bool VulkanRenderer::load_3d_modules(std::string& error) {
    const VulkanShaderModule *vertex = nullptr, *fragment = nullptr;
    for (MeshKind kind : {MeshKind::plain, MeshKind::instanced, MeshKind::terrain}) {
        if (!load_modules(*this, kind, vertex, fragment)) {
            // load_modules reports through error_message, so the text is copied for the caller.
            // The sky pair below writes to `error` directly.
            error = error_message;
            return false;
        }
    }
    return load_pair(context, "vulkan/vulkan_sky.vert.spv", "vulkan/vulkan_sky.frag.spv",
                     sky_vertex_module, sky_fragment_module, error);
}

// The sky has one pipeline per sample count. A failed creation is not stored, so the next draw
// tries again.
VulkanGraphicsPipeline* VulkanRenderer::ensure_sky_pipeline(int samples) {
    if (!load_pair(context, "vulkan/vulkan_sky.vert.spv", "vulkan/vulkan_sky.frag.spv",
                   sky_vertex_module, sky_fragment_module, error_message))
        return nullptr;
    auto it = sky_pipelines.find(samples);
    if (it != sky_pipelines.end()) return &it->second;
    VulkanGraphicsPipeline pipeline;
    VulkanPipelineDesc d;
    d.form = VulkanPipelineForm::Sky;
    d.vertex = &sky_vertex_module;
    d.fragment = &sky_fragment_module;
    d.samples = samples;
    if (!context.create_graphics_pipeline(d, pipeline, error_message)) return nullptr;
    return &(sky_pipelines[samples] = pipeline);
}

void VulkanRenderer::warm_up_pipelines(int samples) {
    // Clamped first, so that the entries are made under a sample count the device supports.
    const int n = context.clamp_msaa_samples(samples);
    // Results are ignored throughout: what fails here is tried again by the first draw that needs
    // it. The 2D message is dropped, while the 3D calls leave theirs in error_message.
    std::string scratch;
    ensure_2d_pipelines(n, scratch);
    ensure_mesh_pipelines(n, false);
    ensure_mesh_instanced_pipelines(n, false);
    ensure_terrain_pipelines(n, false);
    ensure_sky_pipeline(n);
}

bool VulkanRenderer::draw_mesh(uint32_t mesh, const MeshDrawParams& params) {
    auto it = mesh_entries.find(mesh);
    if (it == mesh_entries.end()) return false;
    // A non-zero albedo array alone makes a draw terrain.
    return mesh_draw(*this, it->second, params,
                     params.terrain_albedo != 0 ? MeshKind::terrain : MeshKind::plain, nullptr, 1);
}

// Unknown ids, a zero count, a count above the buffer's capacity and terrain parameters are
// refused without a message. With a capacity of 100, a count of 101 draws nothing rather than the
// first 100.
bool VulkanRenderer::draw_mesh_instanced(uint32_t mesh, const MeshDrawParams& params,
                                         uint32_t instance_buffer, uint64_t count) {
    auto it = mesh_entries.find(mesh);
    auto instances = instance_buffer_entries.find(instance_buffer);
    if (it == mesh_entries.end() || instances == instance_buffer_entries.end() || count == 0 ||
        count > instances->second.capacity || count > 0xFFFFFFFFull || params.terrain_albedo != 0)
        return false;
    return mesh_draw(*this, it->second, params, MeshKind::instanced, &instances->second, count);
}

bool VulkanRenderer::draw_sky(const SkyDrawParams& params) {
    VulkanGraphicsPipeline* pipeline = ensure_sky_pipeline(active_target_samples());
    if (!pipeline) return false;
    flush_2d();
    return context.record_sky_draw(pipeline->pipeline, pipeline->layout, &params.rows[0][0],
                                   error_message);
}

bool VulkanRenderer::clear_3d(float r, float g, float b, float a) {
    // Sprites gathered before the clear are drawn first and then wiped by it. Flushed later, they
    // would reappear on the cleared target.
    flush_2d();
    return context.clear_active_frame_3d(r, g, b, a, error_message);
}

bool VulkanRenderer::clear_depth_3d() {
    flush_2d();
    return context.clear_active_depth_3d(error_message);
}

// Vulkan requires that no pending command still uses these objects when they are destroyed.
void VulkanRenderer::destroy_3d_resources() {
    for (auto* cache : {&mesh_pipelines, &mesh_instanced_pipelines, &terrain_pipelines}) {
        // Entries begun by draws have empty slots, and those of terrain are never full, so the
        // destroy call is given empty pipelines too.
        for (auto& [key, slots] : *cache)
            for (VulkanGraphicsPipeline& p : slots) context.destroy_graphics_pipeline(p);
        cache->clear();
    }
    for (auto& [key, p] : sky_pipelines) context.destroy_graphics_pipeline(p);
    sky_pipelines.clear();
    for (VulkanShaderModule* m :
         {&mesh_vertex_module, &mesh_fragment_module, &mesh_instanced_vertex_module,
          &terrain_vertex_module, &terrain_fragment_module, &sky_vertex_module,
          &sky_fragment_module})
        context.destroy_shader_module(*m);
    for (auto& [id, mesh] : mesh_entries) {
        context.destroy_buffer(mesh.vertex_buffer);
        context.destroy_buffer(mesh.index_buffer);
    }
    // Ids handed out earlier now find nothing, and draws with them return false.
    mesh_entries.clear();
    for (auto& [id, b] : instance_buffer_entries) context.destroy_buffer(b.buffer);
    instance_buffer_entries.clear();
    ringed.clear();
}

}  // namespace tv::detail
