// gpu_fixture.cpp: opening the GPU test program's display and the per-test reset.
#include "support/gpu_fixture.h"

#include "support/gpu_driver_pin.h"

#include "backends/vulkan/vulkan_context.h"
#include "core/display_internal.h"
#include "core/error.h"

#include <SDL.h>

#ifdef TORVAK_D3D12_LAYER
#include "backends/d3d12/platform/layer_testing.h"
#endif

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace tv::test {

namespace {

struct GpuDisplay {
    GraphicsBackend backend = GraphicsBackend::OpenGL;
    const char* name = "gl";
    bool open = false;
    std::string error = "The GPU display was not opened.";
    std::string opening_stderr;
};

GpuDisplay& display() {
    static GpuDisplay d;
    return d;
}

// What the Direct3D 12 backend cannot show here, test by test, with the reason.
struct BackendGap {
    const char* test;
    const char* reason;
};
const BackendGap d3d12_gaps[] = {
    {"Textures.PartialUploadChangesOnlyTheCorner",
     "the Direct3D 12 backend uploads whole textures only: an upload of a smaller size than the "
     "texture is refused"},
    {"Textures.TextureArraysCheckLayersLevelsAndDataLength",
     "the Direct3D 12 backend keeps the renderer's defaults for texture arrays: no layers, and "
     "creating one fails"},
};

VKAPI_ATTR VkBool32 VKAPI_CALL on_validation_message(
    VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT,
    const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    const char* text = data && data->pMessage ? data->pMessage : "(no message)";
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
        gpu_validation_errors().push_back(text);
    } else {
        std::fprintf(stderr, "validation warning: %s\n", text);
    }
    return VK_FALSE;
}

}  // namespace

std::vector<std::string>& gpu_validation_errors() {
    static std::vector<std::string> errors;
    return errors;
}

namespace gpu_internal {

void select_backend(GraphicsBackend backend, const char* name) {
    display().backend = backend;
    display().name = name;
    if (backend == GraphicsBackend::Vulkan) {
        // The whole suite runs under the validation layer with synchronisation validation.
        detail::VulkanTestHooks& hooks = detail::vulkan_test_hooks();
        hooks.validation = true;
        hooks.messenger_callback = on_validation_message;
    }
#ifdef TORVAK_D3D12_LAYER
    if (backend == GraphicsBackend::Direct3D12) {
        // The layer's Vulkan executor runs under the validation layer too. Every report of the
        // layer's validator, and every error of the Vulkan one beneath it, fails the test like
        // the Vulkan backend's: each stands for a debug-layer error on real Direct3D 12.
        // The suite checks pixels, so the device runs on the Vulkan executor, which draws; on a
        // machine without a Vulkan device the display does not open, and says why.
        d3d12_layer::set_executor(d3d12_layer::ExecutorChoice::vulkan);
        d3d12_layer::set_vulkan_validation(true);
        d3d12_layer::set_validation(true);
        d3d12_layer::set_violation_handler([](const std::string& message) {
            // Recording threads report too.
            static std::mutex mutex;
            std::lock_guard<std::mutex> lock(mutex);
            std::fprintf(stderr, "%s\n", message.c_str());
            gpu_validation_errors().push_back(message);
        });
    }
#endif
}

bool open_display() {
    GpuDisplay& d = display();
    ::testing::internal::CaptureStderr();
    // The backend's own command-line switch (--gl, --vulkan, --d3d12), as a game receives it.
    std::string program = "gpu_tests", option = std::string("--") + d.name;
    char* argv[] = {program.data(), option.data(), nullptr};
    d.open = configure_graphics_backend_from_args(2, argv) && graphics_backend() == d.backend &&
             set_gfx_mode(1, gpu_width, gpu_height, 0, 0);
    d.opening_stderr = ::testing::internal::GetCapturedStderr();
    // Still shown in the test log.
    fputs(d.opening_stderr.c_str(), stderr);
    if (d.open) {
        d.error.clear();
        pin_gpu_driver_libraries();
    } else {
        d.error = last_error().empty() ? "The backend switch was refused: " + d.opening_stderr
                                       : last_error();
    }
    return d.open;
}

void close_display() {
    // Drivers loaded after the display opened (SDL's accelerated window surface, which the
    // Direct3D 12 layer presents through, loads OpenGL at the first present) are kept too; the
    // last frame is presented first.
    if (detail::Renderer* r = gpu_renderer()) r->wait_idle();
    pin_gpu_driver_libraries();
    display().open = false;
    display_shutdown();
}

}  // namespace gpu_internal

GraphicsBackend gpu_backend() { return display().backend; }
const char* gpu_backend_name() { return display().name; }
detail::Renderer* gpu_renderer() { return display().open ? detail::active_renderer() : nullptr; }
const std::string& gpu_open_error() { return display().error; }
const std::string& gpu_open_stderr() { return display().opening_stderr; }

void GpuTest::SetUp() {
    // What opening the display reported belongs to no test but must not pass unseen.
    static bool opening_checked = false;
    if (!opening_checked) {
        opening_checked = true;
        for (const std::string& message : gpu_validation_errors())
            ADD_FAILURE() << "validation while opening: " << message;
        gpu_validation_errors().clear();
    }
    if (gpu_backend() == GraphicsBackend::Direct3D12) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // A parametrised test is listed once, without its instantiation and parameter:
        // "Samples/Mesh3DGpu.CullModesOnAPlane/4x" is "Mesh3DGpu.CullModesOnAPlane".
        std::string suite = info->test_suite_name(), test = info->name();
        if (size_t slash = suite.rfind('/'); slash != std::string::npos) suite.erase(0, slash + 1);
        if (size_t slash = test.find('/'); slash != std::string::npos) test.erase(slash);
        std::string name = suite + "." + test;
        for (const BackendGap& gap : d3d12_gaps)
            if (name == gap.test) GTEST_SKIP() << gap.reason;
    }
    ASSERT_NE(gpu_renderer(), nullptr)
        << "No " << gpu_backend_name() << " display: " << gpu_open_error();
    detail::Renderer& r = renderer();
    std::string error;
    r.flush_2d();
    r.stop_shader();
    r.set_clip_rect_2d(detail::ClipRect2D{});
    r.set_premultiplied_alpha(false);
    r.set_blend_mode(BlendMode::Alpha);
    ASSERT_TRUE(r.begin_2d(gpu_width, gpu_height));
    ASSERT_TRUE(r.clear_frame(0, 0, 0, 1));
}

void GpuTest::TearDown() {
    for (const std::string& message : gpu_validation_errors())
        ADD_FAILURE() << "validation: " << message;
    gpu_validation_errors().clear();
}

void GpuTest::quad_vertices(float x, float y, float w, float h, Colour c, detail::Vertex2D out[6]) {
    const float r = c.r / 255.0f, g = c.g / 255.0f, b = c.b / 255.0f, a = c.a / 255.0f;
    const detail::Vertex2D tl{x, y, 0, 0, r, g, b, a};
    const detail::Vertex2D tr{x + w, y, 1, 0, r, g, b, a};
    const detail::Vertex2D bl{x, y + h, 0, 1, r, g, b, a};
    const detail::Vertex2D br{x + w, y + h, 1, 1, r, g, b, a};
    out[0] = tl;
    out[1] = tr;
    out[2] = br;
    out[3] = tl;
    out[4] = br;
    out[5] = bl;
}

void GpuTest::fill_rect(float x, float y, float w, float h, Colour c, uint32_t texture) {
    detail::Vertex2D v[6];
    quad_vertices(x, y, w, h, c, v);
    renderer().submit_2d(detail::PrimitiveType::Triangles, v, 6, texture);
}

Image GpuTest::read_screen(int w, int h) { return read_target(0, w, h); }

Image GpuTest::read_target(uint32_t framebuffer, int w, int h) {
    Image image(w, h);
    EXPECT_TRUE(renderer().download_render_target(framebuffer, w, h, image.rgba.data()));
    return image;
}

Image GpuTest::read_texture(uint32_t texture, int w, int h) {
    Image image(w, h);
    EXPECT_TRUE(renderer().download_texture(texture, w, h, image.rgba.data()));
    return image;
}

}  // namespace tv::test
