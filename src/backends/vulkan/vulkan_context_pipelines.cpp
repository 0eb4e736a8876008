// vulkan_context_pipelines.cpp: shader modules, pipeline layouts and the graphics and compute
// pipelines of the Vulkan backend.
#include "backends/vulkan/vulkan_context.h"

#include "backends/vulkan/spirv_check.h"
#include "core/batch2d.h"
#include "core/shader_paths.h"

#include <cstring>

namespace tv::detail {

namespace {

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

uint32_t round_to_4(uint32_t bytes) { return (bytes + 3u) & ~3u; }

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

}  // namespace

uint32_t VulkanContext::max_push_constant_bytes() const {
    if (!physical_device) return 128;
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(physical_device, &props);
    return props.limits.maxPushConstantsSize;
}

bool VulkanContext::create_shader_module(const std::vector<uint32_t>& words,
                                         VulkanShaderModule& out, std::string& error) {
    out.module = VK_NULL_HANDLE;
    if (words.empty() || words[0] != spirv_magic_number) {
        error = "Invalid SPIR-V shader module payload.";
        return false;
    }
    if (std::string reason; !check_spirv_module(words.data(), words.size(), reason)) {
        error = "Invalid SPIR-V shader module payload: " + reason;
        return false;
    }
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    info.codeSize = words.size() * 4;
    info.pCode = words.data();
    const VkResult made = device ? vkCreateShaderModule(device, &info, nullptr, &out.module)
                                 : VK_ERROR_INITIALIZATION_FAILED;
    if (!vk_ok(made, "Unable to create Vulkan shader module from payload.", error)) {
        out.module = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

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
    if (bytes.empty() || bytes.size() % 4 != 0) {
        error = "Invalid SPIR-V shader size: " + name;
        return false;
    }
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    if (!check_spirv_module(words.data(), words.size(), reason)) {
        error = "Invalid SPIR-V shader module: " + name + ": " + reason;
        return false;
    }
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    info.codeSize = words.size() * 4;
    info.pCode = words.data();
    const VkResult made = device ? vkCreateShaderModule(device, &info, nullptr, &out.module)
                                 : VK_ERROR_INITIALIZATION_FAILED;
    if (!vk_ok(made, "Unable to create Vulkan shader module: " + name, error)) {
        out.module = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

void VulkanContext::destroy_shader_module(VulkanShaderModule& module) {
    if (device && module.module) vkDestroyShaderModule(device, module.module, nullptr);
    module.module = VK_NULL_HANDLE;
}

bool VulkanContext::create_pipeline_layout(const VulkanDescriptorSetLayout* layout,
                                           VkPipelineLayout& out, std::string& error) {
    out = VK_NULL_HANDLE;
    VkPushConstantRange range{VK_SHADER_STAGE_VERTEX_BIT, 0, 64};
    VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    info.setLayoutCount = layout && layout->layout ? 1 : 0;
    info.pSetLayouts = layout ? &layout->layout : nullptr;
    info.pushConstantRangeCount = 1;
    info.pPushConstantRanges = &range;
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

bool VulkanContext::create_graphics_pipeline(const VulkanPipelineDesc& desc,
                                             VulkanGraphicsPipeline& out, std::string& error) {
    out = VulkanGraphicsPipeline{};
    if (!device || !desc.vertex || !desc.fragment || !desc.vertex->module ||
        !desc.fragment->module) {
        error = "Invalid Vulkan graphics pipeline inputs.";
        return false;
    }
    using Form = VulkanPipelineForm;
    if ((desc.form == Form::Mesh || desc.form == Form::Sky) && !ensure_environment_block(error))
        return false;

    // Pipeline layout of the form.
    std::vector<VkDescriptorSetLayout> sets;
    std::vector<VkPushConstantRange> ranges;
    const char* layout_message = "Unable to create Vulkan pipeline layout.";
    switch (desc.form) {
    case Form::Sky:
        sets = {environment_layout};
        layout_message = "Unable to create Vulkan sky pipeline layout.";
        break;
    case Form::Mesh: {
        const VkDescriptorSetLayout environment =
            desc.storage_environment ? storage_environment_layout : environment_layout;
        sets = {desc.set_layout, desc.set_layout, environment,
                desc.set_layout, desc.set_layout, desc.set_layout};
        ranges = {{VK_SHADER_STAGE_VERTEX_BIT, 0, mesh_vertex_push_bytes},
                  {VK_SHADER_STAGE_FRAGMENT_BIT, mesh_vertex_push_bytes, mesh_fragment_push_bytes}};
        layout_message = "Unable to create Vulkan 3D pipeline layout.";
        break;
    }
    case Form::Simple3D:
        sets = {desc.set_layout};
        ranges = {{VK_SHADER_STAGE_VERTEX_BIT, 0, 64}};
        layout_message = "Unable to create Vulkan 3D pipeline layout.";
        break;
    case Form::TwoD: {
        sets = {desc.set_layout};
        if (desc.second_set) sets.push_back(desc.second_set);
        ranges = {{VK_SHADER_STAGE_VERTEX_BIT, 0, 64}};
        // Sizes round up to whole words; a block past the device limit is refused here rather
        // than reaching the driver as invalid usage.
        const uint32_t bytes = round_to_4(desc.fragment_push_bytes);
        if (bytes > 0) {
            if (bytes > max_push_constant_bytes() - 64) {
                error = "Invalid Vulkan push-constant block: " + std::to_string(bytes) +
                        " bytes after the 64-byte projection exceed the device's " +
                        std::to_string(max_push_constant_bytes()) + ".";
                return false;
            }
            ranges.push_back({VK_SHADER_STAGE_FRAGMENT_BIT, 64, bytes});
        }
        break;
    }
    }
    for (VkDescriptorSetLayout l : sets) {
        if (!l) {
            error = "Invalid Vulkan graphics pipeline inputs.";
            return false;
        }
    }
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = static_cast<uint32_t>(sets.size());
    layout_info.pSetLayouts = sets.data();
    layout_info.pushConstantRangeCount = static_cast<uint32_t>(ranges.size());
    layout_info.pPushConstantRanges = ranges.empty() ? nullptr : ranges.data();
    if (!vk_ok(vkCreatePipelineLayout(device, &layout_info, nullptr, &out.layout), layout_message,
               error)) {
        out = VulkanGraphicsPipeline{};
        return false;
    }

    VkPipelineShaderStageCreateInfo stages[2]{};
    for (int i = 0; i < 2; ++i) {
        stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stages[i].pName = "main";
    }
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = desc.vertex->module;
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = desc.fragment->module;
    stages[1].pSpecializationInfo = desc.fragment_constants;

    std::vector<VkVertexInputBindingDescription> bindings;
    std::vector<VkVertexInputAttributeDescription> attributes;
    switch (desc.form) {
    case Form::Sky:
        break;
    case Form::Mesh:
        bindings.push_back({0, 80, VK_VERTEX_INPUT_RATE_VERTEX});
        attributes = {
            {0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0},     {1, 0, VK_FORMAT_R32G32B32_SFLOAT, 12},
            {2, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 24}, {3, 0, VK_FORMAT_R32G32_SFLOAT, 40},
            {4, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 48}, {5, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 64}};
        if (desc.instanced) {
            bindings.push_back({1, 80, VK_VERTEX_INPUT_RATE_INSTANCE});
            for (uint32_t i = 0; i < 5; ++i)
                attributes.push_back({6 + i, 1, VK_FORMAT_R32G32B32A32_SFLOAT, 16 * i});
        }
        break;
    case Form::Simple3D:
        bindings.push_back({0, 24, VK_VERTEX_INPUT_RATE_VERTEX});
        attributes = {{0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0},
                      {1, 0, VK_FORMAT_R32G32B32_SFLOAT, 12}};
        break;
    case Form::TwoD:
        bindings.push_back({0, 32, VK_VERTEX_INPUT_RATE_VERTEX});
        attributes = {{0, 0, VK_FORMAT_R32G32_SFLOAT, 0},
                      {1, 0, VK_FORMAT_R32G32_SFLOAT, 8},
                      {2, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16}};
        break;
    }
    VkPipelineVertexInputStateCreateInfo vertex_input{
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    vertex_input.vertexBindingDescriptionCount = static_cast<uint32_t>(bindings.size());
    vertex_input.pVertexBindingDescriptions = bindings.empty() ? nullptr : bindings.data();
    vertex_input.vertexAttributeDescriptionCount = static_cast<uint32_t>(attributes.size());
    vertex_input.pVertexAttributeDescriptions = attributes.empty() ? nullptr : attributes.data();

    VkPipelineInputAssemblyStateCreateInfo assembly{
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    assembly.topology = topology(desc.primitive);

    VkPipelineViewportStateCreateInfo viewport{
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;

    VkPipelineRasterizationStateCreateInfo raster{
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.polygonMode =
        desc.wireframe && fill_mode_non_solid ? VK_POLYGON_MODE_LINE : VK_POLYGON_MODE_FILL;
    raster.cullMode = desc.cull_mode;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.lineWidth = 1.0f;

    const int sample_count = desc.samples <= 0 ? 1 : desc.samples;
    VkPipelineMultisampleStateCreateInfo multisample{
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = static_cast<VkSampleCountFlagBits>(sample_count);

    VkPipelineDepthStencilStateCreateInfo depth{
        VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    switch (desc.form) {
    case Form::Sky:
        depth.depthTestEnable = VK_TRUE;
        depth.depthWriteEnable = VK_FALSE;
        depth.depthCompareOp = VK_COMPARE_OP_LESS_OR_EQUAL;
        break;
    case Form::Mesh:
    case Form::Simple3D:
        depth.depthTestEnable = VK_TRUE;
        depth.depthWriteEnable = desc.depth_write ? VK_TRUE : VK_FALSE;
        depth.depthCompareOp = VK_COMPARE_OP_LESS;
        break;
    case Form::TwoD:
        break;
    }

    VkPipelineColorBlendAttachmentState blend{};
    blend.blendEnable = desc.blending ? VK_TRUE : VK_FALSE;
    blend.colorBlendOp = blend.alphaBlendOp = VK_BLEND_OP_ADD;
    blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                           VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    blend.srcColorBlendFactor = vk_blend_factor(desc.blend.src_colour);
    blend.dstColorBlendFactor = vk_blend_factor(desc.blend.dst_colour);
    blend.srcAlphaBlendFactor = vk_blend_factor(desc.blend.src_alpha);
    blend.dstAlphaBlendFactor = vk_blend_factor(desc.blend.dst_alpha);
    VkPipelineColorBlendStateCreateInfo blend_state{
        VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    blend_state.attachmentCount = 1;
    blend_state.pAttachments = &blend;

    const VkDynamicState dynamic_states[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamic_states;

    VkRenderPass pass = swapchain_pass;
    if (sample_count > 1) {
        if (!ensure_multisample_passes(sample_count, error)) {
            vkDestroyPipelineLayout(device, out.layout, nullptr);
            out.layout = VK_NULL_HANDLE;
            return false;
        }
        pass = multisample_passes[sample_count].clear_pass;
    }
    if (!pass) {
        vkDestroyPipelineLayout(device, out.layout, nullptr);
        out = VulkanGraphicsPipeline{};
        error = "Invalid Vulkan graphics pipeline inputs.";
        return false;
    }

    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vertex_input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth;
    info.pColorBlendState = &blend_state;
    info.pDynamicState = &dynamic;
    info.layout = out.layout;
    info.renderPass = pass;
    info.subpass = 0;
    if (!vk_ok(vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &out.pipeline),
               "Unable to create Vulkan graphics pipeline.", error)) {
        vkDestroyPipelineLayout(device, out.layout, nullptr);
        out = VulkanGraphicsPipeline{};
        return false;
    }
    ++graphics_pipeline_count;
    return true;
}

void VulkanContext::destroy_graphics_pipeline(VulkanGraphicsPipeline& pipeline) {
    if (device) {
        if (pipeline.pipeline) vkDestroyPipeline(device, pipeline.pipeline, nullptr);
        if (pipeline.layout) vkDestroyPipelineLayout(device, pipeline.layout, nullptr);
    }
    pipeline = VulkanGraphicsPipeline{};
}

bool VulkanContext::create_compute_pipeline(const VulkanShaderModule& module,
                                            const VulkanStorageDescriptorLayout& layout,
                                            uint32_t push_bytes, VulkanComputePipeline& out,
                                            std::string& error, VkDescriptorSetLayout second_set) {
    out = VulkanComputePipeline{};
    if (!device || !module.module) {
        error = "Invalid Vulkan compute shader module.";
        return false;
    }
    const uint32_t bytes = round_to_4(push_bytes);
    if (bytes > max_push_constant_bytes()) {
        error = "Invalid Vulkan compute push-constant block: " + std::to_string(bytes) +
                " bytes exceed the device's " + std::to_string(max_push_constant_bytes()) + ".";
        return false;
    }
    VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, bytes};
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    const VkDescriptorSetLayout sets[2] = {layout.layout, second_set};
    layout_info.setLayoutCount = second_set ? 2 : layout.layout ? 1 : 0;
    layout_info.pSetLayouts = sets;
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
        vkDestroyPipelineLayout(device, out.layout, nullptr);
        out = VulkanComputePipeline{};
        return false;
    }
    return true;
}

void VulkanContext::destroy_compute_pipeline(VulkanComputePipeline& pipeline) {
    if (device) {
        if (pipeline.pipeline) vkDestroyPipeline(device, pipeline.pipeline, nullptr);
        if (pipeline.layout) vkDestroyPipelineLayout(device, pipeline.layout, nullptr);
    }
    pipeline = VulkanComputePipeline{};
}

}  // namespace tv::detail
