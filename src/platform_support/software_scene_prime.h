// software_scene_prime.h: a draw of no vertices, before a command buffer's first pass when that
// pass clears, that keeps a software rasteriser's clear in the scene that draws; for the Vulkan
// backend and the Direct3D 12 layer alike.
//
// Lavapipe starts every command buffer with its framebuffer's sample count unset and sets it at
// the first draw; setting it ends the binned scene. So a pass that clears by its load op and then
// draws runs the clear as a scene of its own: every rasteriser thread wakes twice a frame, and
// the clear leaves each tile's cache before its drawing. A draw into the prime's own 1 x 1 image,
// recorded before that pass, sets the count while nothing is binned. Its callers leave it out of
// a command buffer that goes on drawing after a mid-frame submission: there it holds lavapipe's
// binning back until the drawing still queued is done.
#pragma once

#include <vulkan/vulkan.h>

#include <string>

namespace tv::platform_support {

class ScenePrime {
public:
    ScenePrime() = default;
    ScenePrime(const ScenePrime&) = delete;
    ScenePrime& operator=(const ScenePrime&) = delete;
    ~ScenePrime() { destroy(); }

    // Its image, pass and pipeline on `device`. False with `error` naming what failed; nothing
    // is kept then, and record() does nothing.
    bool create(VkDevice device, VkPhysicalDevice physical_device, std::string& error);
    void destroy();
    bool ready() const { return pipeline_ != VK_NULL_HANDLE; }

    // The prime, outside any pass; nothing when not created.
    void record(VkCommandBuffer command_buffer) const;

private:
    VkDevice device_ = VK_NULL_HANDLE;
    VkImage image_ = VK_NULL_HANDLE;
    VkDeviceMemory memory_ = VK_NULL_HANDLE;
    VkImageView view_ = VK_NULL_HANDLE;
    VkRenderPass pass_ = VK_NULL_HANDLE;
    VkFramebuffer framebuffer_ = VK_NULL_HANDLE;
    VkPipelineLayout layout_ = VK_NULL_HANDLE;
    VkPipeline pipeline_ = VK_NULL_HANDLE;
};

}  // namespace tv::platform_support
