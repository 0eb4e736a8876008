// vulkan_renderer_fixture.h: a Vulkan renderer over its own window, initialised and sized, for
// the tests of the renderer object itself; with quads, read-back and pixel helpers.
#pragma once

#include "backends/vulkan/vulkan_renderer.h"
#include "vulkan_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tv::test {

using namespace detail;

inline constexpr int width = 160, height = 120;

class VulkanRendererTest : public VulkanTest {
protected:
    void SetUp() override {
        VulkanTest::SetUp();
        r = std::make_unique<VulkanRenderer>();
        r->configure_window();
        window = SDL_CreateWindow("torvak vulkan renderer test", SDL_WINDOWPOS_UNDEFINED,
                                  SDL_WINDOWPOS_UNDEFINED, width, height, r->window_flags());
        ASSERT_NE(window, nullptr) << SDL_GetError();
        ::testing::internal::CaptureStderr();
        bool ok = r->initialise(window, error);
        opening_stderr = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ok) << error;
        ASSERT_TRUE(r->resize(width, height, error)) << error;
    }
    void TearDown() override {
        if (r) {
            r->wait_idle();
            r->shutdown();
        }
        r.reset();
        VulkanTest::TearDown();
    }

    // Two triangles over the rectangle.
    void quad(float x, float y, float w, float h, const float c[4], uint32_t texture = 0) {
        Vertex2D v[6];
        const float xs[6] = {x, x + w, x + w, x, x + w, x};
        const float ys[6] = {y, y, y + h, y, y + h, y + h};
        for (int i = 0; i < 6; ++i) {
            v[i] =
                Vertex2D{xs[i], ys[i], xs[i] > x ? 1.0f : 0.0f, ys[i] > y ? 1.0f : 0.0f, c[0], c[1],
                         c[2],  c[3]};
        }
        r->submit_2d(PrimitiveType::Triangles, v, 6, texture);
    }
    std::vector<uint8_t> read(uint32_t framebuffer, int w, int h) {
        std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
        EXPECT_TRUE(r->download_render_target(framebuffer, w, h, px.data()));
        return px;
    }
    static const uint8_t* at(const std::vector<uint8_t>& px, int w, int x, int y) {
        return px.data() + (static_cast<size_t>(y) * w + x) * 4;
    }

    std::unique_ptr<VulkanRenderer> r;
    std::string opening_stderr;
};

inline constexpr float red[4] = {1, 0, 0, 1};
inline constexpr float green[4] = {0, 1, 0, 1};
inline constexpr float white[4] = {1, 1, 1, 1};

// A pixel as "r g b a", so that a failure shows all four channels at once.
inline std::string rgba(const uint8_t* p) {
    return std::to_string(p[0]) + " " + std::to_string(p[1]) + " " + std::to_string(p[2]) + " " +
           std::to_string(p[3]);
}

}  // namespace tv::test
