// vulkan_fixture.cpp: the window, the context and the validation messenger of the Vulkan tests.
#include "vulkan_fixture.h"

#include <cstdio>

namespace tv::test {

// Each test gets its own window and context, while the validation messages and the run's present
// path live in function-local statics shared by the process. The callback adds errors to the list
// during Vulkan calls; SetUp empties it, and TearDown turns what has gathered into test failures
// after the context's shutdown, so errors raised by that shutdown count too.
std::vector<std::string>& validation_errors() {
    static std::vector<std::string> errors;
    return errors;
}

namespace {
VKAPI_ATTR VkBool32 VKAPI_CALL on_validation_message(
    VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT,
    const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    const char* text = data && data->pMessage ? data->pMessage : "(no message)";
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
        validation_errors().push_back(text);
    } else {
        std::fprintf(stderr, "validation warning: %s\n", text);
    }
    // VK_FALSE lets the Vulkan call that raised the message carry on; VK_TRUE would make it abort.
    return VK_FALSE;
}
}  // namespace

void enable_validation() {
    detail::VulkanTestHooks& hooks = detail::vulkan_test_hooks();
    hooks.validation = true;
    hooks.messenger_callback = on_validation_message;
}

detail::VulkanPresentPath& run_present_path() {
    static detail::VulkanPresentPath path = detail::VulkanPresentPath::Automatic;
    return path;
}

void VulkanTest::SetUp() {
    validation_errors().clear();
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
}

bool VulkanTest::open(int width, int height) {
    window = SDL_CreateWindow("torvak vulkan test", SDL_WINDOWPOS_UNDEFINED,
                              SDL_WINDOWPOS_UNDEFINED, width, height, SDL_WINDOW_VULKAN);
    if (!window) {
        error = SDL_GetError();
        return false;
    }
    return ctx.initialise(window, error);
}

void VulkanTest::TearDown() {
    // The context was initialised from this window, so it is shut down while the window still
    // exists.
    ctx.shutdown();
    if (window) SDL_DestroyWindow(window);
    window = nullptr;
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    detail::VulkanTestHooks& hooks = detail::vulkan_test_hooks();
    // The hooks are shared by the process, so a test that stopped early must not leave an armed
    // failure for the next one.
    hooks.fail_frame_submits = 0;
    hooks.fail_worker_pools = 0;
    hooks.fail_descriptor_pools = 0;
    hooks.present_path = run_present_path();
    hooks.window_surface_only = false;
    for (const std::string& message : validation_errors())
        ADD_FAILURE() << "validation: " << message;
    validation_errors().clear();
}

}  // namespace tv::test
