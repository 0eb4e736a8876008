// spirv_check.cpp: the header checks and SPIRV-Tools' validator on a SPIR-V module.
#include "platform_support/spirv_check.h"

#include <spirv-tools/libspirv.h>

#include <cstdio>
#include <memory>

namespace tv::platform_support {
namespace {

constexpr size_t header_words = 5;
// Far above any real module's ids; a bound past it is a garbled header.
constexpr uint32_t max_id_bound = 1u << 22;

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", v);
    return text;
}

bool check_header(const uint32_t* words, size_t count, std::string& reason) {
    if (count < header_words) {
        reason = "the module is cut short: " + std::to_string(count) + " words, the header needs " +
                 std::to_string(header_words);
        return false;
    }
    if (words[0] != spirv_magic_number) {
        reason = "not a SPIR-V module (first word " + hex(words[0]) + ")";
        return false;
    }
    const uint32_t version = words[1];
    const uint32_t major = (version >> 16) & 0xFFu, minor = (version >> 8) & 0xFFu;
    if ((version & 0xFF0000FFu) != 0 || major != 1 || minor > 6) {
        reason = "unsupported SPIR-V version word " + hex(version);
        return false;
    }
    if (words[3] == 0 || words[3] > max_id_bound) {
        reason = "invalid id bound " + std::to_string(words[3]) + " in the header";
        return false;
    }
    if (words[4] != 0) {
        reason = "invalid schema word " + hex(words[4]) + " in the header";
        return false;
    }
    return true;
}

}  // namespace

bool check_spirv_module(const uint32_t* words, size_t count, std::string& reason) {
    if (!words) count = 0;
    if (!check_header(words, count, reason)) return false;
    // A context of its own per call: the validator keeps no state between modules, and this
    // stays safe from any thread.
    std::unique_ptr<spv_context_t, decltype(&spvContextDestroy)> context(
        spvContextCreate(SPV_ENV_VULKAN_1_3), &spvContextDestroy);
    if (!context) {
        reason = "the SPIR-V validator could not start";
        return false;
    }
    spv_diagnostic diagnostic = nullptr;
    const spv_result_t result = spvValidateBinary(context.get(), words, count, &diagnostic);
    if (result == SPV_SUCCESS) {
        spvDiagnosticDestroy(diagnostic);
        return true;
    }
    reason = "invalid SPIR-V";
    if (diagnostic && diagnostic->error) {
        // The first line says what is wrong; the validator's next lines disassemble the place.
        std::string text = diagnostic->error;
        text = text.substr(0, text.find('\n'));
        if (diagnostic->position.index > 0)
            reason += " at word " + std::to_string(diagnostic->position.index);
        reason += ": " + text;
    }
    spvDiagnosticDestroy(diagnostic);
    return false;
}

bool make_checked_module(VkDevice device, const uint32_t* words, size_t count, VkShaderModule& out,
                         std::string& reason, VkResult& result) {
    out = VK_NULL_HANDLE;
    result = VK_SUCCESS;
    if (!check_spirv_module(words, count, reason)) return false;
    if (!device) {
        result = VK_ERROR_INITIALIZATION_FAILED;
        return false;
    }
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    info.codeSize = count * 4;
    info.pCode = words;
    result = vkCreateShaderModule(device, &info, nullptr, &out);
    if (result == VK_SUCCESS) return true;
    out = VK_NULL_HANDLE;
    return false;
}

}  // namespace tv::platform_support
