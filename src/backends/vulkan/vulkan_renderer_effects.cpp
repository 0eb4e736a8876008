// vulkan_renderer_effects.cpp: the built-in programs of the Vulkan renderer: the screen effects,
// the 2D lighting pass and the light culling. Their reserved ids, parameter blocks with their
// defaults and accepted names, their pipelines per sample count and primitive class, and what
// each draw and dispatch hands to the shaders.
#include "backends/vulkan/vulkan_renderer.h"

#include <cstring>

namespace tv::detail {

namespace {

// Shared refusal text: the value, projection and dispatch calls below copy it into error_message
// when they turn a request down.
constexpr const char* not_available = "Vulkan renderer resources are not implemented yet.";
constexpr uint32_t bloom_bright_id = 0x80000003u;
constexpr uint32_t bloom_blur_id = 0x80000004u;
constexpr uint32_t colour_adjust_id = 0x80000006u;
constexpr uint32_t pixelate_id = 0x80000008u;
// Upper end of the range that is_builtin_program accepts. A new effect with a higher id has to
// raise it, or its id would no longer count as built in.
constexpr uint32_t last_builtin_id = 0x8000000Eu;
// Eight 32-bit fields, slots 0 to 7 of the lighting block; lightHeight in slot 7 ends at byte 32.
constexpr uint32_t lighting_push_bytes = 32;
// Five 32-bit fields: two for screenSize, two for tileCount and one for lightCount, 5 * 4 = 20
// bytes.
constexpr uint32_t light_cull_push_bytes = 20;

// The screen effects with their files and parameter-block sizes, in the order their pipelines
// are built; bloom composite comes last, after its two-texture layout exists.
struct EffectRow {
    // Matched against the shader source names in builtin_request, so renaming a row changes which
    // requests reach the effect.
    const char* name;
    const char* file;
    uint32_t id;
    // How many bytes of the parameter array each draw hands over. It has to cover the highest slot
    // the field table gives the effect: vignette's last slot is 2, so (2 + 1) * 4 = 12.
    uint32_t push_bytes;
};
constexpr EffectRow effect_rows[] = {
    {"vignette", "vulkan/vulkan_vignette.frag.spv", vignette_program_id, 12},
    {"colour-adjust", "vulkan/vulkan_colour_adjust.frag.spv", colour_adjust_id, 16},
    {"pixelate", "vulkan/vulkan_pixelate.frag.spv", pixelate_id, 16},
    {"radial-blur", "vulkan/vulkan_radial_blur.frag.spv", 0x80000009u, 16},
    {"heat-haze", "vulkan/vulkan_heat_haze.frag.spv", 0x8000000Au, 12},
    {"shockwave", "vulkan/vulkan_shockwave.frag.spv", 0x8000000Du, 20},
    {"chromatic-aberration", "vulkan/vulkan_chromatic_aberration.frag.spv", 0x80000007u, 4},
    {"crt", "vulkan/vulkan_crt.frag.spv", 0x8000000Bu, 20},
    {"dither", "vulkan/vulkan_dither.frag.spv", 0x8000000Cu, 16},
    {"film-grain", "vulkan/vulkan_film_grain.frag.spv", 0x8000000Eu, 8},
    {"bloom-bright", "vulkan/vulkan_bright_pass.frag.spv", bloom_bright_id, 4},
    {"bloom-blur", "vulkan/vulkan_blur.frag.spv", bloom_blur_id, 32},
    {"bloom-composite", "vulkan/vulkan_composite.frag.spv", composite_program_id, 4},
};

// Returns the float's bit pattern, not its rounded value, so floats and integers can share one
// array of 32-bit words: 1.0f becomes 0x3F800000. Copying with memcpy avoids reading a float
// through an integer pointer, which the aliasing rules forbid.
uint32_t bits(float f) {
    uint32_t u = 0;
    static_assert(sizeof(u) == sizeof(f), "32-bit floats");
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

// The parameter defaults of each effect, as 32-bit fields in block order.
void set_effect_defaults(BuiltinEffect& e) {
    // Zero is the default for each field not set below. It reads as 0 for integers and 0.0f for
    // floats, so effects that fall to the default case, such as the vignette, start with an
    // all-zero block.
    e.params.fill(0);
    switch (e.id) {
    case bloom_blur_id:
        e.params[6] = bits(1.0f);  // opacity
        break;
    case colour_adjust_id:
        e.params[1] = e.params[2] = bits(1.0f);  // contrast, saturation
        break;
    case pixelate_id:
        e.params[2] = e.params[3] = bits(8.0f);  // pixel size
        break;
    case 0x80000009u:
        e.params[0] = e.params[1] = bits(0.5f);
        e.params[2] = bits(0.25f);
        // Stored as a plain number because the field table marks this slot as an integer;
        // bits(8.0f) would put 0x41000000 there instead.
        e.params[3] = 8;  // samples, an integer
        break;
    case 0x8000000Au:
        e.params[0] = bits(0.008f);
        e.params[1] = bits(24.0f);
        break;
    case 0x8000000Bu:
        e.params[2] = bits(4.0f);
        e.params[3] = bits(0.35f);
        e.params[4] = bits(0.18f);
        break;
    case 0x8000000Cu:
        e.params[2] = bits(1.0f);
        e.params[3] = bits(4.0f);
        break;
    case 0x8000000Du:
        e.params[0] = e.params[1] = bits(0.5f);
        e.params[2] = bits(0.25f);
        e.params[3] = bits(0.08f);
        e.params[4] = bits(0.025f);
        break;
    case 0x8000000Eu:
        e.params[0] = bits(0.08f);
        break;
    default:
        break;
    }
}

// One named field of a block: its 32-bit slot, its components, integer or not. A `splat` field
// has two components set from one value.
struct Field {
    const char* name;
    // Index in 32-bit words, not bytes: slot 4 starts at byte 16 of the block. A field with two
    // components also takes the next slot.
    uint32_t slot;
    // The count a caller must pass, except for a splat field, which takes one value and fills two
    // slots.
    int components;
    bool integer;
    bool splat;
};

// Ties a program id to the names its setters accept. Slots here must agree with the order used in
// set_effect_defaults and with the push size of the program, since nothing checks them against
// each other.
struct BlockFields {
    uint32_t id;
    std::vector<Field> fields;
    bool lenient_floats;  // an unknown float name still makes the program current
    bool lenient_ints;    // an unknown int name still makes the program current
};

// The table is built on the first call and lives until the program ends, so pointers to its rows
// stay valid after the call returns.
const std::vector<BlockFields>& block_fields() {
    static const std::vector<BlockFields> table = {
        {light_cull_program_id,
         {{"screenSize", 0, 2, true, false},
          {"tileCount", 2, 2, true, false},
          {"lightCount", 4, 1, true, false}},
         false,
         false},
        {lighting_program_id,
         {{"tileCount", 0, 2, true, false},
          {"lightCount", 2, 1, true, false},
          {"shadowLightCount", 3, 1, true, false},
          {"ambient", 4, 1, false, false},
          {"flipVertical", 5, 1, true, false},
          {"useNormals", 6, 1, true, false},
          {"lightHeight", 7, 1, false, false}},
         false,
         true},
        {vignette_program_id,
         {{"radius", 0, 1, false, false},
          {"softness", 1, 1, false, false},
          {"intensity", 2, 1, false, false}},
         true,
         false},
        {colour_adjust_id,
         {{"brightness", 0, 1, false, false},
          {"contrast", 1, 1, false, false},
          {"saturation", 2, 1, false, false},
          {"exposure", 3, 1, false, false}},
         true,
         false},
        {0x80000007u, {{"strength", 0, 1, false, false}}, false, false},
        {pixelate_id,
         {{"resolution", 0, 2, false, false}, {"pixelSize", 2, 2, false, true}},
         false,
         false},
        {0x80000009u,
         {{"centre", 0, 2, false, false},
          {"strength", 2, 1, false, false},
          {"samples", 3, 1, true, false}},
         true,
         false},
        {0x8000000Au,
         {{"strength", 0, 1, false, false},
          {"frequency", 1, 1, false, false},
          {"time", 2, 1, false, false}},
         true,
         false},
        {0x8000000Du,
         {{"centre", 0, 2, false, false},
          {"radius", 2, 1, false, false},
          {"width", 3, 1, false, false},
          {"strength", 4, 1, false, false}},
         true,
         false},
        {0x8000000Bu,
         {{"resolution", 0, 2, false, false},
          {"pixelSize", 2, 1, false, false},
          {"scanlineStrength", 3, 1, false, false},
          {"curvature", 4, 1, false, false}},
         true,
         false},
        {0x8000000Cu,
         {{"resolution", 0, 2, false, false},
          {"pixelSize", 2, 1, false, false},
          {"levels", 3, 1, false, false}},
         true,
         false},
        {0x8000000Eu,
         {{"strength", 0, 1, false, false}, {"time", 1, 1, false, false}},
         true,
         false},
        {bloom_bright_id, {{"threshold", 0, 1, false, false}}, false, false},
        {bloom_blur_id,
         {{"texel", 0, 2, false, false},
          {"direction", 2, 2, false, false},
          {"radius", 4, 1, false, false},
          {"premultipliedSource", 5, 1, true, false},
          {"opacity", 6, 1, false, false},
          {"premultipliedOutput", 7, 1, true, false}},
         false,
         false},
        {composite_program_id, {{"intensity", 0, 1, false, false}}, false, false},
    };
    return table;
}

// Linear search by id. Null means the id has no parameter block, which set_effect_value turns into
// a refusal.
const BlockFields* fields_of(uint32_t id) {
    for (const BlockFields& b : block_fields()) {
        if (b.id == id) return &b;
    }
    return nullptr;
}

// The cache key of a pipeline variant.
int variant_key(int samples, int primitive_class, Blend2D blend) {
    // Packs three numbers into one: four samples with class 3 gives 4 * 16 + 3 = 67, then 67 *
    // blend_2d_count plus the blend. Keys stay distinct as long as the class is below 16 and the
    // blend value is below blend_2d_count.
    return (samples * 16 + primitive_class) * blend_2d_count + static_cast<int>(blend);
}

// An effect's own blending: premultiplied for the bloom passes that work on premultiplied
// colour, alpha for the others.
Blend2D own_blend(const BuiltinEffect& e) {
    return e.premultiplied ? Blend2D::Premultiplied : Blend2D::Alpha;
}

// An effect pipeline over the 2D vertices with the batch's topology: the batch hands effects
// decomposed lists, so a fan pipeline would join unrelated triangles.
bool make_effect_pipeline(VulkanRenderer& r, const VulkanShaderModule& fragment,
                          const VulkanDescriptorSetLayout& layout,
                          const VulkanStorageDescriptorLayout* storage, uint32_t push_bytes,
                          Blend2D blend, int samples, int primitive_class,
                          VulkanGraphicsPipeline& out, std::string& error) {
    // Used by the effects and the lighting pass alike: both share the fullscreen vertex module and
    // differ in fragment module, set layouts, push size and blending.
    VulkanPipelineDesc d;
    d.vertex = &r.fullscreen_vertex_module;
    d.fragment = &fragment;
    d.set_layout = layout.layout;
    // The lighting pass passes its storage layout here for its buffers; the effects pass null and
    // get a pipeline with a single descriptor set.
    d.second_set = storage ? storage->layout : VK_NULL_HANDLE;
    d.fragment_push_bytes = push_bytes;
    // The class is the integer value of a PrimitiveType. The draw functions produce it by casting
    // batch.key.primitive, so this cast merely undoes theirs.
    d.primitive = static_cast<PrimitiveType>(primitive_class);
    d.samples = samples;
    // The 2D equations: alpha is coverage, and the premultiplied passes (the blur, the
    // composite) add their colour as it is.
    d.blend = blend_2d_factors(blend);
    return r.context.create_graphics_pipeline(d, out, error);
}

// The effect's pipeline for the pass being recorded, made on first need; null when it cannot be.
VulkanGraphicsPipeline* effect_pipeline(VulkanRenderer& r, BuiltinEffect& e, int samples,
                                        int primitive_class, Blend2D blend) {
    VulkanGraphicsPipeline* slot = nullptr;
    // The common case, one sample, class 3 and the effect's own blending, lives in e.pipeline,
    // which create_effect_pipelines builds ahead of time. Any other combination goes to the
    // variants map, where indexing adds an empty slot on first use.
    if (samples == 1 && primitive_class == 3 && blend == own_blend(e))
        slot = &e.pipeline;
    else
        slot = &e.variants[variant_key(samples, primitive_class, blend)];
    // A filled slot is returned as it is, so a combination is built once and then reused. A slot
    // whose pipeline is still null goes through creation again on the next request.
    if (slot->pipeline) return slot;
    // The composite reads two textures and needs the matching layout; the descriptor set bound at
    // draw time must have been allocated from the same one.
    const VulkanDescriptorSetLayout& layout = e.composite ? r.composite_layout : r.texture_layout;
    if (!make_effect_pipeline(r, e.fragment, layout, nullptr, e.push_bytes, blend, samples,
                              primitive_class, *slot, r.error_message))
        return nullptr;
    return slot;
}

// The blending of an effect's draw: the 2D rule for the mode set, as user programs blend on
// every backend, with the effect's own premultiplied setting in alpha mode.
Blend2D effect_blend(const BuiltinEffect& e, BlendMode mode) {
    return blend_2d(mode, e.premultiplied);
}

// Follows the same scheme as effect_pipeline, with one fixed pipeline and a map for the rest, but
// the blending is Alpha whatever mode is set. The storage layout goes in as second set, matching
// the storage descriptor that draw_lighting_batch binds.
VulkanGraphicsPipeline* lighting_pipeline_for(VulkanRenderer& r, int samples, int primitive_class) {
    VulkanGraphicsPipeline* slot =
        samples == 1 && primitive_class == 3
            ? &r.lighting_pipeline
            : &r.lighting_variants[variant_key(samples, primitive_class, Blend2D::Alpha)];
    if (slot->pipeline) return slot;
    if (!make_effect_pipeline(r, r.lighting_fragment_module, r.lighting_layout, &r.storage_layout,
                              lighting_push_bytes, Blend2D::Alpha, samples, primitive_class, *slot,
                              r.error_message))
        return nullptr;
    return slot;
}

// A texture id as an image ready for sampling, falling back to the white texture; false when
// even that cannot be had.
bool sampled_or_default(VulkanRenderer& r, uint32_t id, ResolvedTexture& out) {
    bool ok = r.resolve_texture(id, out);
    // Set even when the fallback below succeeds, so a true result can still leave this message
    // behind for the caller to read.
    if (!ok) r.error_message = "Vulkan sampled texture handle is not registered.";
    if (ok && r.context.prepare_image_for_sampling(*out.image, r.error_message)) return true;
    // Reached both when the id is unknown and when its image could not be prepared. The white
    // texture then overwrites whatever was resolved into out.
    return r.resolve_texture(r.default_texture, out) &&
           r.context.prepare_image_for_sampling(*out.image, r.error_message);
}

}  // namespace

// Fills the effect list with ids, sizes and defaults but creates no pipeline; that waits for
// create_effect_pipelines. Values can therefore be set on an effect before it has anything to draw
// with.
VulkanRenderer::VulkanRenderer() {
    for (const EffectRow& row : effect_rows) {
        BuiltinEffect e;
        e.name = row.name;
        e.file = row.file;
        e.id = row.id;
        e.push_bytes = row.push_bytes;
        e.composite = row.id == composite_program_id;
        // Bloom's blur and composite work on premultiplied colour.
        e.premultiplied = row.id == bloom_blur_id || row.id == composite_program_id;
        set_effect_defaults(e);
        effects.push_back(e);
    }
    lighting_params[7] = bits(64.0f);  // lightHeight
}

// Covers the rows of effect_rows. Lighting and light culling are not in that list, so their ids
// give null here and callers test for them separately.
BuiltinEffect* VulkanRenderer::find_effect(uint32_t id) {
    for (BuiltinEffect& e : effects) {
        if (e.id == id) return &e;
    }
    return nullptr;
}

// Builds the one-sample, class 3 pipelines up front, so the shader modules and set layouts must
// already exist. It stops at the first failure and leaves the pipelines made so far in place;
// destroy_effect_pipelines releases them.
bool VulkanRenderer::create_effect_pipelines(std::string& error) {
    if (!make_effect_pipeline(*this, lighting_fragment_module, lighting_layout, &storage_layout,
                              lighting_push_bytes, Blend2D::Alpha, 1, 3, lighting_pipeline, error))
        return false;
    for (BuiltinEffect& e : effects) {
        if (!effect_pipeline(*this, e, 1, 3, own_blend(e))) {
            // effect_pipeline reports through error_message, so the text is copied to the caller's
            // string here; the lighting call above writes to it directly.
            error = error_message;
            return false;
        }
    }
    return true;
}

// Vulkan requires that no pending command buffer still uses a pipeline when it is destroyed, and
// this function does no waiting of its own. The maps are cleared after their pipelines are gone,
// so no stale handle can be found by key later. The light cull pipeline is released here too,
// although create_effect_pipelines does not make it.
void VulkanRenderer::destroy_effect_pipelines() {
    for (BuiltinEffect& e : effects) {
        context.destroy_graphics_pipeline(e.pipeline);
        for (auto& [key, p] : e.variants) context.destroy_graphics_pipeline(p);
        e.variants.clear();
    }
    context.destroy_graphics_pipeline(lighting_pipeline);
    for (auto& [key, p] : lighting_variants) context.destroy_graphics_pipeline(p);
    lighting_variants.clear();
    context.destroy_compute_pipeline(light_cull_pipeline);
}

bool VulkanRenderer::builtin_request(const ShaderSource& vertex, const ShaderSource& fragment,
                                     uint32_t& id) {
    // A built-in is requested by giving both stages the same name; a mixed pair is not a built-in
    // request. On a false return id is left untouched.
    if (vertex.name != fragment.name) return false;
    // Lighting has no row in the effect list, so it is matched on its own. As for the effects
    // below, the id is handed out once the pipeline exists.
    if (vertex.name == "lighting" && lighting_pipeline.pipeline) {
        id = lighting_program_id;
        return true;
    }
    for (const BuiltinEffect& e : effects) {
        if (vertex.name == e.name && e.pipeline.pipeline) {
            id = e.id;
            return true;
        }
    }
    return false;
}

bool VulkanRenderer::is_builtin_program(uint32_t id) {
    // A plain range test: it does not check that a program with this id exists or that its
    // pipeline was built.
    return id >= light_cull_program_id && id <= last_builtin_id;
}

// Writes one named parameter into the block of a built-in program and makes that program current.
// The values arrive as raw 32-bit words, floats already as bit patterns, and integer says which
// kind the caller means. A name, kind or component count that does not match goes on to the
// lenient rules after the loop.
bool VulkanRenderer::set_effect_value(uint32_t id, const char* name, int components, bool integer,
                                      const uint32_t* values) {
    const BlockFields* block = fields_of(id);
    if (!name || !block) {
        error_message = not_available;
        return false;
    }
    uint32_t* params = nullptr;
    // The two lighting programs keep their blocks in the renderer itself; the rest keep them in
    // their BuiltinEffect.
    if (id == light_cull_program_id)
        params = light_cull_params.data();
    else if (id == lighting_program_id)
        params = lighting_params.data();
    else if (BuiltinEffect* e = find_effect(id))
        params = e->params.data();
    if (!params) {
        error_message = not_available;
        return false;
    }
    // The light culling is a compute program: never the one 2D batches are drawn with.
    auto make_current = [&] {
        if (id != light_cull_program_id) current_program = id;
    };
    for (const Field& f : block->fields) {
        if (std::strcmp(f.name, name) != 0) continue;
        // Leaves the loop, not the function: a known name of the wrong kind is treated like an
        // unknown one. A single float for the integer "samples" of 0x80000009 is then accepted by
        // the lenient rule without being stored.
        if (f.integer != integer) break;
        if (f.splat) {
            if (components != 1) break;
            // One value fills both slots: pixelSize 6 writes the same bits to slots 2 and 3,
            // giving square pixels. Passing two components is refused by the check above.
            params[f.slot] = params[f.slot + 1] = values[0];
        } else {
            if (f.components != components) break;
            for (int i = 0; i < components; ++i) params[f.slot + i] = values[i];
        }
        make_current();
        return true;
    }
    // Lenient names return true and make the program current, but no parameter is written. This
    // applies to single values; a mismatched pair is refused for every block.
    const bool lenient = components == 1 && (integer ? block->lenient_ints : block->lenient_floats);
    // The colour adjust block refuses unknown integers in general, but "source" is let through. It
    // has no slot, so the value is dropped.
    const bool source_int =
        id == colour_adjust_id && integer && components == 1 && std::strcmp(name, "source") == 0;
    if (lenient || source_int) {
        make_current();
        return true;
    }
    // The blur becomes current even when the set is refused, so a batch that follows uses it
    // although the caller got false.
    if (id == bloom_blur_id) current_program = id;
    error_message = not_available;
    return false;
}

// Keeps three matrices: one for lighting, one for the vignette and one shared by the remaining
// effects, so setting it for one of those changes it for the others. The light culling id matches
// none of them and is refused.
bool VulkanRenderer::set_effect_projection(uint32_t id, const char* name, const float* m) {
    float* projection = nullptr;
    if (id == lighting_program_id)
        projection = lighting_projection;
    else if (id == vignette_program_id)
        projection = vignette_projection;
    else if (find_effect(id))
        projection = effect_projection;
    if (!projection || !name || !m || std::strcmp(name, "uProjection") != 0) {
        error_message = not_available;
        return false;
    }
    // Copies sixteen floats, so m must point to a full 4x4 matrix; the caller's array is not
    // needed afterwards.
    std::memcpy(projection, m, 16 * sizeof(float));
    current_program = id;
    return true;
}

// Picks the pipeline that fits the active target's sample count, the batch's topology and the
// current blend mode, building it if this is its first use. If that fails the batch is not drawn
// and error_message holds the reason.
void VulkanRenderer::draw_effect_batch(BuiltinEffect& effect, VkBuffer vertices, uint32_t count,
                                       VkDescriptorSet texture_set) {
    VulkanGraphicsPipeline* p =
        effect_pipeline(*this, effect, active_target_samples(),
                        static_cast<int>(batch.key.primitive), effect_blend(effect, blend_mode));
    if (!p) return;
    // Must mirror the choice in set_effect_projection, or the draw would use a matrix set for
    // another program.
    const float* projection =
        effect.id == vignette_program_id ? vignette_projection : effect_projection;
    context.record_postprocess_draw(p->pipeline, p->layout, vertices, texture_set, count,
                                    projection, effect.params.data(), effect.push_bytes,
                                    error_message);
}

void VulkanRenderer::draw_composite_batch(BuiltinEffect& effect, VkBuffer vertices,
                                          uint32_t count) {
    // A zero id stands for no texture and becomes the default one, for the source and the second
    // input alike.
    const uint32_t t = batch.key.texture ? batch.key.texture : default_texture;
    const uint32_t second = composite_texture ? composite_texture : default_texture;
    ResolvedTexture source, glow;
    // An unregistered id drops the draw here, whereas the lighting pass falls back to the white
    // texture through sampled_or_default.
    if (!resolve_texture(t, source) || !resolve_texture(second, glow)) {
        error_message = "Vulkan sampled texture handle is not registered.";
        return;
    }
    if (!context.prepare_image_for_sampling(*source.image, error_message) ||
        !context.prepare_image_for_sampling(*glow.image, error_message))
        return;
    // A set of its own per draw: two composites in one frame keep their own textures.
    VkDescriptorSet set = VK_NULL_HANDLE;
    // Source first, glow second: the images and samplers must keep the same order, since they are
    // paired by index.
    const VulkanImage images[2] = {*source.image, *glow.image};
    const VulkanSampler samplers[2] = {*source.sampler, *glow.sampler};
    if (!context.allocate_frame_set(composite_layout.layout, DescriptorCounts{2, 0, 0}, set,
                                    error_message) ||
        !context.update_composite_descriptor(set, images, samplers, error_message))
        return;
    composite_set = set;
    VulkanGraphicsPipeline* p =
        effect_pipeline(*this, effect, active_target_samples(),
                        static_cast<int>(batch.key.primitive), effect_blend(effect, blend_mode));
    if (!p) return;
    context.record_postprocess_draw(p->pipeline, p->layout, vertices, set, count, effect_projection,
                                    effect.params.data(), effect.push_bytes, error_message);
}

void VulkanRenderer::draw_lighting_batch(VkBuffer vertices, uint32_t count) {
    // Without its four buffers the pass has nothing to light with.
    const VkDescriptorSet storage = lighting_storage_descriptor();
    if (!storage) return;
    // Entry 0 is the batch's own texture and is overwritten on each lighting draw; the other
    // entries keep what was set before.
    lighting_textures[0] = batch.key.texture ? batch.key.texture : default_texture;
    // Sized for nine textures, like the descriptor counts below. The loop runs to
    // lighting_textures.size(), so enlarging that array means enlarging these and the set layout
    // too.
    VulkanImage images[9];
    VulkanSampler samplers[9];
    for (size_t i = 0; i < lighting_textures.size(); ++i) {
        const uint32_t id = lighting_textures[i] ? lighting_textures[i] : default_texture;
        ResolvedTexture resolved;
        // An entry that cannot be sampled becomes white; the draw is given up when the white
        // texture fails as well.
        if (!sampled_or_default(*this, id, resolved)) return;
        images[i] = *resolved.image;
        samplers[i] = *resolved.sampler;
    }
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (!context.allocate_frame_set(lighting_layout.layout, DescriptorCounts{9, 0, 0}, set,
                                    error_message) ||
        !context.update_lighting_descriptor(set, images, samplers, error_message))
        return;
    VulkanGraphicsPipeline* p = lighting_pipeline_for(*this, active_target_samples(),
                                                      static_cast<int>(batch.key.primitive));
    if (!p) return;
    // Binds two sets, the textures allocated for this draw and the storage buffers, and pushes the
    // 32-byte block along with the lighting projection.
    context.record_lighting_draw(p->pipeline, p->layout, vertices, set, storage, count,
                                 lighting_projection, lighting_params.data(), lighting_push_bytes,
                                 error_message);
}

// Records the culling with x, y and z as work group counts. It binds the same storage descriptor
// as the lighting draw and pushes the 20-byte block filled through set_effect_value, so those
// values must be set before the dispatch.
bool VulkanRenderer::dispatch_light_cull(uint32_t x, uint32_t y, uint32_t z) {
    const VkDescriptorSet storage = lighting_storage_descriptor();
    if (!storage || !light_cull_pipeline.pipeline) {
        error_message = not_available;
        return false;
    }
    return context.record_compute_dispatch(light_cull_pipeline.pipeline, light_cull_pipeline.layout,
                                           storage, light_cull_params.data(), light_cull_push_bytes,
                                           x, y, z, error_message);
}

}  // namespace tv::detail
