// vulkan_context_pipelines.cpp: shader modules, pipeline layouts and the graphics and compute
// pipelines of the Vulkan backend.
#include "backends/vulkan/vulkan_context.h"

#include "core/blending.h"
#include "core/shader_paths.h"
#include "platform_support/spirv_check.h"
#include "platform_support/vk_pipeline_states.h"

#include <cstring>
#include <iterator>

namespace tv::detail {

namespace {

// Points double as the fallback for values without a case. Core Vulkan has no line-loop topology,
// so LineLoop becomes a strip, which does not join the last vertex to the first: the closing
// segment appears only when the vertex data repeats its first point at the end.
VkPrimitiveTopology topology(PrimitiveType primitive) {
    switch (primitive) {
    case PrimitiveType::Lines:
        return VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
    case PrimitiveType::LineLoop:
        return VK_PRIMITIVE_TOPOLOGY_LINE_STRIP;
    case PrimitiveType::Triangles:
        return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    case PrimitiveType::TriangleFan:
        return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN;
    default:
        return VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    }
}

// Vulkan requires push-constant range sizes to be multiples of 4. Adding 3 and clearing the low
// two bits rounds up: 10 becomes 13, then 12, while 12 and 0 stay as they are.
uint32_t round_to_4(uint32_t bytes) { return (bytes + 3u) & ~3u; }

// The switch has no default, so compilers can warn when a new BlendFactor lacks a case. The return
// after it serves only values outside the listed enumerators.
VkBlendFactor vk_blend_factor(BlendFactor f) {
    switch (f) {
    case BlendFactor::Zero:
        return VK_BLEND_FACTOR_ZERO;
    case BlendFactor::One:
        return VK_BLEND_FACTOR_ONE;
    case BlendFactor::SrcAlpha:
        return VK_BLEND_FACTOR_SRC_ALPHA;
    case BlendFactor::OneMinusSrcAlpha:
        return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    case BlendFactor::DstColour:
        return VK_BLEND_FACTOR_DST_COLOR;
    case BlendFactor::OneMinusSrcColour:
        return VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR;
    }
    return VK_BLEND_FACTOR_ONE;
}

// What each pipeline form decides, one row a form: the sets and push ranges of its layout, its
// vertex input and its depth state. create_graphics_pipeline reads the row and decides nothing
// by form itself.
enum class FormSet : uint8_t {
    Described,           // the description's set_layout
    Environment,         // the environment ring's uniform block
    EnvironmentAsAsked,  // the ring as a storage block when the description asks for one
};
constexpr FormSet described = FormSet::Described;
// The position in sets is the descriptor set index the shaders use, and only the first count
// entries are read. The optional second set is appended after them, so for TwoD, with a count of
// 1, it lands at set 1. A form with more than six sets needs a larger array.
struct FormSets {
    uint32_t count;
    FormSet sets[6];
    bool second_set;  // the description's second_set follows, when it has one
};
// A push size filled from the description: the fragment block after the projection.
constexpr uint32_t described_push = ~0u;
// The vertex range starts at offset 0 and the fragment range directly after it, so changing
// vertex_bytes also moves the offset that the form's fragment shader must declare. A zero
// vertex_bytes leaves the vertex range out.
struct FormPush {
    uint32_t vertex_bytes;
    uint32_t fragment_bytes;  // after the vertex block; described_push, or 0 for none
};
// Describes binding 0. The offsets and stride must match the bytes of the vertices bound at draw
// time: a TwoD vertex is 8 + 8 + 16 = 32 bytes, and a Mesh vertex ends with a vec4 at offset 64,
// giving 80.
struct FormVertices {
    uint32_t stride;  // 0: no vertex input
    uint32_t attribute_count;
    VkVertexInputAttributeDescription attributes[6];
    bool instance_input;  // the instance binding follows when the description is instanced
};
// With test false, as in TwoD, Vulkan ignores the compare operator and writes no depth either. Sky
// tests without writing, and its LESS_OR_EQUAL lets through fragments whose depth equals the
// stored one.
struct FormDepth {
    bool test;
    bool write;  // as the description asks; never when false
    VkCompareOp compare;
};
// One row of the table that create_graphics_pipeline indexes by form. The form field exists for
// the compile-time order check, and layout_message is the error text used when the driver refuses
// the pipeline layout.
struct FormLayout {
    VulkanPipelineForm form;
    const char* layout_message;
    FormSets sets;
    FormPush push;
    FormVertices vertices;
    FormDepth depth;
};

using Form = VulkanPipelineForm;
// Both sizes come from VulkanContext's own constants, so the ranges declared in the Mesh row
// follow any change made to them there.
constexpr uint32_t mesh_vertex_push = VulkanContext::mesh_vertex_push_bytes;
constexpr uint32_t mesh_fragment_push = VulkanContext::mesh_fragment_push_bytes;
constexpr VkFormat vec2 = VK_FORMAT_R32G32_SFLOAT;
constexpr VkFormat vec3 = VK_FORMAT_R32G32B32_SFLOAT;
constexpr VkFormat vec4 = VK_FORMAT_R32G32B32A32_SFLOAT;

// Rows in the order of VulkanPipelineForm.
constexpr FormLayout form_layouts[] = {
    {Form::TwoD,
     "Unable to create Vulkan pipeline layout.",
     {1, {described}, true},
     {64, described_push},
     {32, 3, {{0, 0, vec2, 0}, {1, 0, vec2, 8}, {2, 0, vec4, 16}}, false},
     {false, false, VK_COMPARE_OP_NEVER}},
    {Form::Mesh,
     "Unable to create Vulkan 3D pipeline layout.",
     {6,
      {described, described, FormSet::EnvironmentAsAsked, described, described, described},
      false},
     {mesh_vertex_push, mesh_fragment_push},
     {80,
      6,
      {{0, 0, vec3, 0},
       {1, 0, vec3, 12},
       {2, 0, vec4, 24},
       {3, 0, vec2, 40},
       {4, 0, vec4, 48},
       {5, 0, vec4, 64}},
      true},
     {true, true, VK_COMPARE_OP_LESS}},
    {Form::Simple3D,
     "Unable to create Vulkan 3D pipeline layout.",
     {1, {described}, false},
     {64, 0},
     {24, 2, {{0, 0, vec3, 0}, {1, 0, vec3, 12}}, false},
     {true, true, VK_COMPARE_OP_LESS}},
    {Form::Sky,
     "Unable to create Vulkan sky pipeline layout.",
     {1, {FormSet::Environment}, false},
     {0, 0},
     {0, 0, {}, false},
     {true, false, VK_COMPARE_OP_LESS_OR_EQUAL}},
};
// The table is indexed by the enum's numeric value, so a misplaced row would silently give one
// form another's sets and vertex input. Swapping the Mesh and Simple3D rows, for instance, would
// put value 2 at index 1 and make this return false.
constexpr bool rows_in_form_order() {
    for (size_t i = 0; i < std::size(form_layouts); ++i)
        if (static_cast<size_t>(form_layouts[i].form) != i) return false;
    return true;
}
// The row count is spelled out, so adding or removing a row means editing it here too. An
// enumerator added without a row still compiles; create_graphics_pipeline then refuses that form
// at run time by its bounds check.
static_assert(rows_in_form_order() && std::size(form_layouts) == 4, "one row a form, in order");

// True for Mesh, through its set 2, and for Sky, through its only set. The other forms can
// therefore be built without the environment block being prepared.
bool uses_environment(const FormLayout& row) {
    for (uint32_t i = 0; i < row.sets.count; ++i)
        if (row.sets.sets[i] != FormSet::Described) return true;
    return false;
}

// A mesh's instance binding: five vec4 after the six vertex attributes.
constexpr uint32_t instance_stride = 80;
// These follow the row's own attributes, so for Mesh they take locations 6 to 10. Five vec4 of 16
// bytes fill instance_stride exactly, so the two constants must change together.
constexpr uint32_t instance_attributes = 5;

// The sets and push ranges of a form's pipeline layout. Sizes round up to whole words; a
// fragment block past the device limit is refused here rather than reaching the driver as
// invalid usage.
bool layout_parts(const FormLayout& row, const VulkanPipelineDesc& desc,
                  VkDescriptorSetLayout environment, VkDescriptorSetLayout storage_environment,
                  uint32_t max_push, std::vector<VkDescriptorSetLayout>& sets,
                  std::vector<VkPushConstantRange>& ranges, std::string& error) {
    // The order of the pushes fixes each layout's set index, so nothing may be skipped here even
    // when a handle is null; null handles are caught by the loop at the end.
    for (uint32_t i = 0; i < row.sets.count; ++i) {
        switch (row.sets.sets[i]) {
        case FormSet::Described:
            sets.push_back(desc.set_layout);
            break;
        case FormSet::Environment:
            sets.push_back(environment);
            break;
        case FormSet::EnvironmentAsAsked:
            sets.push_back(desc.storage_environment ? storage_environment : environment);
            break;
        }
    }
    // A missing second set is allowed and simply shortens the layout, unlike a null handle among
    // the row's own sets, which is an error.
    if (row.sets.second_set && desc.second_set) sets.push_back(desc.second_set);
    if (row.push.vertex_bytes > 0)
        ranges.push_back({VK_SHADER_STAGE_VERTEX_BIT, 0, row.push.vertex_bytes});
    // Only the described_push marker takes its size from the description; any other value is used
    // as it stands, with 0 meaning no fragment range.
    uint32_t fragment = row.push.fragment_bytes;
    if (fragment == described_push) {
        fragment = round_to_4(desc.fragment_push_bytes);
        // Vulkan guarantees a limit of at least 128 bytes, so subtracting the 64 vertex bytes
        // cannot wrap. With a limit of 128, 64 bytes remain: a block of 60 fits, while one of 70
        // rounds up to 72 and is refused.
        if (fragment > max_push - row.push.vertex_bytes) {
            error = "Invalid Vulkan push-constant block: " + std::to_string(fragment) +
                    " bytes after the 64-byte projection exceed the device's " +
                    std::to_string(max_push) + ".";
            return false;
        }
    }
    // A range of size zero is invalid in Vulkan, so an empty block adds no range. The offset keeps
    // the fragment bytes clear of the vertex block, and each range is visible to its one stage
    // only.
    if (fragment > 0)
        ranges.push_back({VK_SHADER_STAGE_FRAGMENT_BIT, row.push.vertex_bytes, fragment});
    // Covers the description's set_layout as well as the environment layouts. On failure the two
    // vectors may already hold entries, so the caller must not use them.
    for (VkDescriptorSetLayout l : sets) {
        if (!l) {
            error = "Invalid Vulkan graphics pipeline inputs.";
            return false;
        }
    }
    return true;
}

// Everything of a graphics pipeline but its layout and pass: the stages, the row's vertex input
// and depth state, and the description's topology, rasterisation, samples and blending.
VkResult make_pipeline(VkDevice device, const VulkanPipelineDesc& desc, const FormLayout& row,
                       bool line_fill, VkPipelineLayout layout, VkRenderPass pass,
                       VkPipeline& out) {
    // Zero-initialised so that the fields not set below, such as pNext and flags, are null or zero
    // as Vulkan expects.
    VkPipelineShaderStageCreateInfo stages[2]{};
    for (int i = 0; i < 2; ++i) {
        stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stages[i].pName = "main";
    }
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = desc.vertex->module;
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = desc.fragment->module;
    // Specialisation constants reach the fragment stage only; the vertex stage keeps the defaults
    // compiled into its shader.
    stages[1].pSpecializationInfo = desc.fragment_constants;

    // The create info stores pointers into these vectors, and into blend and dynamic_states below,
    // so all of them must stay alive and unmoved until vkCreateGraphicsPipelines returns.
    std::vector<VkVertexInputBindingDescription> bindings;
    std::vector<VkVertexInputAttributeDescription> attributes(
        row.vertices.attributes, row.vertices.attributes + row.vertices.attribute_count);
    if (row.vertices.stride > 0)
        bindings.push_back({0, row.vertices.stride, VK_VERTEX_INPUT_RATE_VERTEX});
    // Needs both the form's permission and the description's request. Binding 1 advances once per
    // instance, and its attributes sit at offsets 0, 16, 32, 48 and 64. An instanced pipeline
    // therefore needs a second vertex buffer bound when drawing.
    if (row.vertices.instance_input && desc.instanced) {
        bindings.push_back({1, instance_stride, VK_VERTEX_INPUT_RATE_INSTANCE});
        for (uint32_t i = 0; i < instance_attributes; ++i)
            attributes.push_back({row.vertices.attribute_count + i, 1, vec4, 16 * i});
    }
    platform_support::GraphicsPipelineStates states;
    VkPipelineVertexInputStateCreateInfo& vertex_input = states.vertex_input;
    vertex_input.vertexBindingDescriptionCount = static_cast<uint32_t>(bindings.size());
    vertex_input.pVertexBindingDescriptions = bindings.empty() ? nullptr : bindings.data();
    vertex_input.vertexAttributeDescriptionCount = static_cast<uint32_t>(attributes.size());
    vertex_input.pVertexAttributeDescriptions = attributes.empty() ? nullptr : attributes.data();

    states.assembly.topology = topology(desc.primitive);

    VkPipelineRasterizationStateCreateInfo& raster = states.raster;
    // Line mode requires the device's fillModeNonSolid feature, so without it a wireframe request
    // falls back to filled polygons instead of failing.
    raster.polygonMode = desc.wireframe && line_fill ? VK_POLYGON_MODE_LINE : VK_POLYGON_MODE_FILL;
    raster.cullMode = desc.cull_mode;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;

    // The sample-count flag bits have the same values as the counts they name, so 4 casts directly
    // to VK_SAMPLE_COUNT_4_BIT. Zero and negative counts mean single-sampled, the same rule
    // create_graphics_pipeline uses to pick the pass; the two must agree.
    states.multisample.rasterizationSamples =
        static_cast<VkSampleCountFlagBits>(desc.samples <= 0 ? 1 : desc.samples);

    VkPipelineDepthStencilStateCreateInfo& depth = states.depth;
    depth.depthTestEnable = row.depth.test ? VK_TRUE : VK_FALSE;
    // The row sets the upper bound: a description can switch off depth writes for Mesh, but cannot
    // switch them on for Sky or TwoD.
    depth.depthWriteEnable = row.depth.write && desc.depth_write ? VK_TRUE : VK_FALSE;
    depth.depthCompareOp = row.depth.compare;

    VkPipelineColorBlendAttachmentState blend{};
    // With blending off, Vulkan ignores the factors and operators below and writes the source
    // colour unchanged, so the factors need no special case.
    blend.blendEnable = desc.blending ? VK_TRUE : VK_FALSE;
    blend.colorBlendOp = blend.alphaBlendOp = VK_BLEND_OP_ADD;
    blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                           VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    blend.srcColorBlendFactor = vk_blend_factor(desc.blend.src_colour);
    blend.dstColorBlendFactor = vk_blend_factor(desc.blend.dst_colour);
    blend.srcAlphaBlendFactor = vk_blend_factor(desc.blend.src_alpha);
    blend.dstAlphaBlendFactor = vk_blend_factor(desc.blend.dst_alpha);
    states.blend.attachmentCount = 1;
    states.blend.pAttachments = &blend;

    // Viewport and scissor are left out of the pipeline so that it survives a window resize. In
    // exchange, both must be set in the command buffer before a draw.
    const VkDynamicState dynamic_states[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    states.dynamic.dynamicStateCount = 2;
    states.dynamic.pDynamicStates = dynamic_states;

    VkGraphicsPipelineCreateInfo info = states.create_info(stages, 2, layout);
    info.renderPass = pass;
    info.subpass = 0;
    return vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &out);
}

}  // namespace

// Without a physical device this answers 128, the smallest limit Vulkan lets a device report, so a
// size accepted under it fits every conforming device.
uint32_t VulkanContext::max_push_constant_bytes() const {
    if (!physical_device) return 128;
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(physical_device, &props);
    return props.limits.maxPushConstantsSize;
}

// Takes SPIR-V already in memory as words. The output handle is cleared first without being
// destroyed, so a module still held in out must be released by the caller beforehand. On failure
// error holds the reason.
bool VulkanContext::create_shader_module(const std::vector<uint32_t>& words,
                                         VulkanShaderModule& out, std::string& error) {
    out.module = VK_NULL_HANDLE;
    // The empty test must come first, since it guards the read of words[0].
    if (words.empty() || words[0] != platform_support::spirv_magic_number) {
        error = "Invalid SPIR-V shader module payload.";
        return false;
    }
    std::string reason;
    // Starts at zero, which is VK_SUCCESS. If the check refuses the words and no driver error is
    // recorded, vk_ok passes below and the message carries the check's reason instead.
    VkResult made{};
    if (platform_support::make_checked_module(device, words.data(), words.size(), out.module,
                                              reason, made))
        return true;
    // The driver's refusal, or else the check's.
    if (vk_ok(made, "Unable to create Vulkan shader module from payload.", error))
        error = "Invalid SPIR-V shader module payload: " + reason;
    return false;
}

// Reads the file as bytes, turns them into words and then follows the same path as
// create_shader_module, with the file name added to each error message.
bool VulkanContext::load_shader_module(const std::filesystem::path& path, VulkanShaderModule& out,
                                       std::string& error) {
    out.module = VK_NULL_HANDLE;
    const std::string name = path.string();
    std::vector<uint8_t> bytes;
    std::string reason;
    if (!read_shader_file(path, bytes, reason)) {
        error = "Unable to open Vulkan shader: " + name + ": " + reason;
        return false;
    }
    // SPIR-V is a stream of 32-bit words, so a file of, say, 1022 bytes is truncated or not
    // SPIR-V. Refusing it here also keeps the division below from dropping trailing bytes.
    if (bytes.empty() || bytes.size() % 4 != 0) {
        error = "Invalid SPIR-V shader size: " + name;
        return false;
    }
    std::vector<uint32_t> words(bytes.size() / 4);
    // Copying into a uint32_t vector gives the words proper alignment, which a cast of the byte
    // buffer would not promise. The bytes keep the file's order.
    std::memcpy(words.data(), bytes.data(), bytes.size());
    VkResult made{};
    if (platform_support::make_checked_module(device, words.data(), words.size(), out.module,
                                              reason, made))
        return true;
    // The driver's refusal, or else the check's.
    if (vk_ok(made, "Unable to create Vulkan shader module: " + name, error))
        error = "Invalid SPIR-V shader module: " + name + ": " + reason;
    return false;
}

// Clearing the handle makes a second call harmless. Pipelines already built from the module stay
// valid, as Vulkan needs it only while they are being created.
void VulkanContext::destroy_shader_module(VulkanShaderModule& module) {
    if (device && module.module) vkDestroyShaderModule(device, module.module, nullptr);
    module.module = VK_NULL_HANDLE;
}

// Builds a standalone layout with at most one descriptor set and a fixed 64-byte vertex push
// range. The layout belongs to the caller, who releases it with destroy_pipeline_layout.
bool VulkanContext::create_pipeline_layout(const VulkanDescriptorSetLayout* layout,
                                           VkPipelineLayout& out, std::string& error) {
    out = VK_NULL_HANDLE;
    VkPushConstantRange range{VK_SHADER_STAGE_VERTEX_BIT, 0, 64};
    VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    // Both a null pointer and a null handle inside the struct give a layout without sets. With a
    // count of 0 Vulkan ignores pSetLayouts, so the pointer below needs no matching test.
    info.setLayoutCount = layout && layout->layout ? 1 : 0;
    info.pSetLayouts = layout ? &layout->layout : nullptr;
    info.pushConstantRangeCount = 1;
    info.pPushConstantRanges = &range;
    // A missing device is turned into an ordinary failure code, so it goes through the same error
    // reporting and reset as a refusal by the driver.
    const VkResult made = device ? vkCreatePipelineLayout(device, &info, nullptr, &out)
                                 : VK_ERROR_INITIALIZATION_FAILED;
    if (!vk_ok(made, "Unable to create Vulkan pipeline layout.", error)) {
        out = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

void VulkanContext::destroy_pipeline_layout(VkPipelineLayout& layout) {
    if (device && layout) vkDestroyPipelineLayout(device, layout, nullptr);
    layout = VK_NULL_HANDLE;
}

// Builds in a fixed order: input checks, environment block, layout, render pass, pipeline. Each
// failure after the layout exists destroys it, so a false return leaves out empty and nothing to
// release. On success the caller owns both handles and frees them with destroy_graphics_pipeline.
bool VulkanContext::create_graphics_pipeline(const VulkanPipelineDesc& desc,
                                             VulkanGraphicsPipeline& out, std::string& error) {
    out = VulkanGraphicsPipeline{};
    // Converting to size_t lets one upper-bound comparison below reject any form value without a
    // row, before it is used as an index.
    const auto form = static_cast<size_t>(desc.form);
    if (!device || !desc.vertex || !desc.fragment || !desc.vertex->module ||
        !desc.fragment->module || form >= std::size(form_layouts)) {
        error = "Invalid Vulkan graphics pipeline inputs.";
        return false;
    }
    const FormLayout& row = form_layouts[form];
    // Has to run before layout_parts, which receives the environment layouts by value and refuses
    // null ones.
    if (uses_environment(row) && !ensure_environment_block(error)) return false;

    std::vector<VkDescriptorSetLayout> sets;
    std::vector<VkPushConstantRange> ranges;
    if (!layout_parts(row, desc, environment_layout, storage_environment_layout,
                      max_push_constant_bytes(), sets, ranges, error))
        return false;
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = static_cast<uint32_t>(sets.size());
    layout_info.pSetLayouts = sets.data();
    layout_info.pushConstantRangeCount = static_cast<uint32_t>(ranges.size());
    layout_info.pPushConstantRanges = ranges.empty() ? nullptr : ranges.data();
    if (!vk_ok(vkCreatePipelineLayout(device, &layout_info, nullptr, &out.layout),
               row.layout_message, error)) {
        out = VulkanGraphicsPipeline{};
        return false;
    }

    // Normalised the same way as in make_pipeline, because a pipeline's sample count must match
    // the attachments of the pass it is built for.
    const int sample_count = desc.samples <= 0 ? 1 : desc.samples;
    VkRenderPass pass = swapchain_pass;
    if (sample_count > 1) {
        if (!ensure_multisample_passes(sample_count, error)) {
            vkDestroyPipelineLayout(device, out.layout, nullptr);
            out.layout = VK_NULL_HANDLE;
            return false;
        }
        // A pipeline may be used with any render pass compatible with the one it was created for,
        // so building against the clearing pass does not tie it to that pass alone.
        pass = multisample_passes[sample_count].clear_pass;
    }
    // Reached when the chosen pass has not been created. The layout exists by now, so it is
    // destroyed before reporting, and the driver never receives a null pass.
    if (!pass) {
        vkDestroyPipelineLayout(device, out.layout, nullptr);
        out = VulkanGraphicsPipeline{};
        error = "Invalid Vulkan graphics pipeline inputs.";
        return false;
    }
    if (!vk_ok(
            make_pipeline(device, desc, row, fill_mode_non_solid, out.layout, pass, out.pipeline),
            "Unable to create Vulkan graphics pipeline.", error)) {
        vkDestroyPipelineLayout(device, out.layout, nullptr);
        out = VulkanGraphicsPipeline{};
        return false;
    }
    // Counts successful creations only. destroy_graphics_pipeline does not lower it, so it is not
    // a count of live pipelines.
    ++graphics_pipeline_count;
    return true;
}

// Each handle is tested separately, so an empty or partly filled struct is accepted, and the final
// reset makes a repeated call do nothing. Vulkan requires that no submitted work still uses the
// pipeline.
void VulkanContext::destroy_graphics_pipeline(VulkanGraphicsPipeline& pipeline) {
    if (device) {
        if (pipeline.pipeline) vkDestroyPipeline(device, pipeline.pipeline, nullptr);
        if (pipeline.layout) vkDestroyPipelineLayout(device, pipeline.layout, nullptr);
    }
    pipeline = VulkanGraphicsPipeline{};
}

// Unlike the graphics path, this needs no form row or render pass: the layout comes straight from
// the arguments. A false return leaves out empty, with any layout made along the way destroyed.
bool VulkanContext::create_compute_pipeline(const VulkanShaderModule& module,
                                            const VulkanStorageDescriptorLayout& layout,
                                            uint32_t push_bytes, VulkanComputePipeline& out,
                                            std::string& error, VkDescriptorSetLayout second_set) {
    out = VulkanComputePipeline{};
    if (!device || !module.module) {
        error = "Invalid Vulkan compute shader module.";
        return false;
    }
    // The rounded size is what gets compared and declared: 10 requested bytes become a 12-byte
    // range.
    const uint32_t bytes = round_to_4(push_bytes);
    if (bytes > max_push_constant_bytes()) {
        error = "Invalid Vulkan compute push-constant block: " + std::to_string(bytes) +
                " bytes exceed the device's " + std::to_string(max_push_constant_bytes()) + ".";
        return false;
    }
    VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, bytes};
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    const VkDescriptorSetLayout sets[2] = {layout.layout, second_set};
    // Passing second_set always declares two sets, which keeps it at index 1, so layout.layout
    // must then be a real handle. Without it, the count is 1 or 0 depending on whether layout
    // holds one.
    layout_info.setLayoutCount = second_set ? 2 : layout.layout ? 1 : 0;
    layout_info.pSetLayouts = sets;
    // With no push bytes the count is 0 and Vulkan ignores the range pointer, which avoids
    // declaring an invalid zero-sized range.
    layout_info.pushConstantRangeCount = bytes > 0 ? 1 : 0;
    layout_info.pPushConstantRanges = &range;
    if (!vk_ok(vkCreatePipelineLayout(device, &layout_info, nullptr, &out.layout),
               "Unable to create Vulkan compute pipeline layout.", error)) {
        out = VulkanComputePipeline{};
        return false;
    }
    VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = module.module;
    info.stage.pName = "main";
    info.layout = out.layout;
    if (!vk_ok(vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &out.pipeline),
               "Unable to create Vulkan compute pipeline.", error)) {
        // The layout was created just above and is held only by out, so it must be destroyed
        // before the reset or its handle would be lost.
        vkDestroyPipelineLayout(device, out.layout, nullptr);
        out = VulkanComputePipeline{};
        return false;
    }
    return true;
}

// Follows the same rules as destroy_graphics_pipeline: null handles are skipped, and the struct is
// emptied even when there is no device.
void VulkanContext::destroy_compute_pipeline(VulkanComputePipeline& pipeline) {
    if (device) {
        if (pipeline.pipeline) vkDestroyPipeline(device, pipeline.pipeline, nullptr);
        if (pipeline.layout) vkDestroyPipelineLayout(device, pipeline.layout, nullptr);
    }
    pipeline = VulkanComputePipeline{};
}

}  // namespace tv::detail
