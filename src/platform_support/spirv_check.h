// spirv_check.h: the check every SPIR-V module passes before a driver sees it, for the Vulkan
// backend and the Direct3D 12 layer alike.
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tv::platform_support {

constexpr uint32_t spirv_magic_number = 0x07230203u;

// Whether `words` is a module a Vulkan 1.3 driver may be given: the header (magic number,
// version 1.0 to 1.6, an id bound, schema 0), then SPIRV-Tools' validator for that
// environment. Drivers trust the module they are given: a cut or garbled one can crash them.
// False with a short reason, such as "the module is cut short: 12 words, the header needs 5".
bool check_spirv_module(const uint32_t* words, size_t count, std::string& reason);

// The module of `words`, made only once they pass the check. False when the check refuses them
// (`reason` says why and `result` stays VK_SUCCESS) or the driver does (`result` says how; a null
// device gives VK_ERROR_INITIALIZATION_FAILED).
bool make_checked_module(VkDevice device, const uint32_t* words, size_t count, VkShaderModule& out,
                         std::string& reason, VkResult& result);

}  // namespace tv::platform_support
