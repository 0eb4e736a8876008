// d3d12_fixture.h: a Direct3D 12 renderer on the platform layer in a small SDL window; every
// report of the layer's validator fails the test unless the test takes it.
#pragma once

#include "backends/d3d12/d3d12_renderer.h"
#include "backends/d3d12/platform/layer_testing.h"

#include <gtest/gtest.h>

#include <SDL.h>

#include <memory>
#include <string>
#include <vector>

namespace layer = tv::d3d12_layer;
using tv::detail::D3D12Renderer;

// Brackets each test with a renderer whose life lies inside that of its window. SetUp readies the
// layer and its report handler before the renderer exists, and TearDown checks the reports only
// after shutting the renderer down, so what shutdown provokes counts too. Tests reach the renderer
// through r(), examine recorded calls with methods() and count(), and drain reports they expect
// with take_reports().
class D3D12Test : public ::testing::Test {
protected:
    static constexpr int window_width = 64;
    static constexpr int window_height = 48;

    void SetUp() override {
        layer::reset();
        layer::set_validation(true);
        layer::set_violation_handler([this](const std::string& m) { reports.push_back(m); });
        layer::set_executor(layer::ExecutorChoice::cpu);
        // A failed assertion leaves SetUp early but TearDown still runs, hence its null checks on
        // the renderer and window.
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
        window = SDL_CreateWindow("d3d12", 0, 0, window_width, window_height, 0);
        ASSERT_NE(window, nullptr) << SDL_GetError();
        renderer = std::make_unique<D3D12Renderer>();
        std::string error;
        ASSERT_TRUE(renderer->initialise(window, error)) << error;
    }
    void TearDown() override {
        // A test that stopped early may have left the GPU in manual mode; pending work runs first
        // so that shutdown has no unfinished work to wait for.
        layer::set_manual_gpu(false);
        layer::gpu_run();
        if (renderer) renderer->shutdown();
        renderer.reset();
        if (window) SDL_DestroyWindow(window);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        EXPECT_TRUE(reports.empty())
            << "unexpected layer report: " << (reports.empty() ? "" : reports[0]);
        layer::reset();
    }

    D3D12Renderer& r() { return *renderer; }

    // The methods of the call log, in order, keeping only those named in `keep` (all when empty).
    static std::vector<std::string> methods(const std::vector<layer::CallRecord>& log,
                                            const std::vector<std::string>& keep = {}) {
        std::vector<std::string> out;
        for (const auto& call : log) {
            // With an empty `keep` the inner loop adds nothing, so no call is listed twice.
            if (keep.empty()) out.push_back(call.method);
            for (const auto& k : keep)
                if (call.method == k) out.push_back(call.method);
        }
        return out;
    }
    static int count(const std::vector<layer::CallRecord>& log, const std::string& method) {
        int n = 0;
        for (const auto& call : log) n += call.method == method;
        return n;
    }
    std::vector<std::string> take_reports() {
        std::vector<std::string> out;
        // The swap leaves `reports` empty, which is what lets TearDown pass.
        out.swap(reports);
        return out;
    }

    SDL_Window* window = nullptr;
    std::unique_ptr<D3D12Renderer> renderer;
    std::vector<std::string> reports;
};
