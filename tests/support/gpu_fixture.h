// gpu_fixture.h: the one display a GPU test program opens, on the backend named by its
// --backend argument, and the fixture that every GPU test derives from.
#pragma once

#include "core/renderer.h"
#include "support/image_compare.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tv::test {

constexpr int gpu_width = 960;
constexpr int gpu_height = 720;

GraphicsBackend gpu_backend();
// "gl", "vulkan" or "d3d12".
const char* gpu_backend_name();
// The renderer of the open display; null when it could not be opened.
detail::Renderer* gpu_renderer();
// Why the display could not be opened; empty when it is open.
const std::string& gpu_open_error();
// Errors and hazards the Vulkan validation layer reported and no test has claimed yet.
std::vector<std::string>& gpu_validation_errors();
// What standard error carried while the display opened.
const std::string& gpu_open_stderr();

// Every test starts on the screen with an empty target stack, alpha blending, no clip, no user
// program and a 2D projection of the whole window, cleared to opaque black.
class GpuTest : public ::testing::Test {
protected:
    void SetUp() override;
    // Fails the test with every validation-layer error it caused (Vulkan).
    void TearDown() override;

    detail::Renderer& renderer() { return *gpu_renderer(); }

    // Two triangles covering the rectangle, in the given colour, optionally textured with the
    // whole texture.
    void fill_rect(float x, float y, float w, float h, Colour c, uint32_t texture = 0);
    static void quad_vertices(float x, float y, float w, float h, Colour c,
                              detail::Vertex2D out[6]);

    // The back buffer or a render target, top row first.
    Image read_screen(int w = gpu_width, int h = gpu_height);
    Image read_target(uint32_t framebuffer, int w, int h);
    Image read_texture(uint32_t texture, int w, int h);
};

}  // namespace tv::test
