// software_device.h: what the Vulkan backend and the Direct3D 12 layer both know of a software
// rasteriser (lavapipe), written once. The choices the library makes for one are listed, with
// their switches, in core/software_device.h, which also holds the sample-count choice (a
// setting of the library's public API, so it lives above this level).
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

namespace tv::platform_support {

// A device whose rasteriser runs on the CPU: the one test both take their choices by.
inline bool is_software_rasteriser(VkPhysicalDeviceType type) {
    return type == VK_PHYSICAL_DEVICE_TYPE_CPU;
}

// Vertices a software device gets in one submission: whole points, lines and triangles (a
// multiple of 6), half a full 2D batch. Each submission is a hand-over to the driver's queue
// thread, so fewer are faster, but a full batch in one piece lets the driver's memory go back
// to the system at each frame's end and fault in again.
inline constexpr std::uint32_t software_piece_vertices = 32766;
static_assert(software_piece_vertices % 6 == 0);

}  // namespace tv::platform_support
