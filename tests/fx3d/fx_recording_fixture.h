// fx_recording_fixture.h: a display on a recording renderer that also keeps the shader sources,
// uniform values and dispatches the effects code gives it.
#pragma once

#include "core/display.h"
#include "core/error.h"
#include "core/renderer.h"
#include "support/recording_renderer.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace tv::test {

// Logs what effects code sends to the renderer and passes each call on to RecordingRenderer, whose
// result goes back to the caller. The logs only grow, so tests read them in call order or ask
// last_uniform for the newest value. FxRecordingTest installs this renderer through the factory
// override and can reopen the display on another backend, which starts with a new renderer and
// empty logs.
class FxRecordingRenderer : public RecordingRenderer {
public:
    struct Program {
        uint32_t id = 0;
        detail::ShaderSource vertex, fragment;
    };
    struct Uniform {
        uint32_t shader = 0;
        std::string name;
        // Ints are stored as floats, and unused places hold 0.
        std::array<float, 3> values{};
        bool result = false;
    };

    std::vector<Program> programs;
    std::vector<detail::ShaderSource> compute_sources;
    std::vector<Uniform> uniforms;
    std::vector<std::array<uint32_t, 3>> dispatches;
    std::vector<uint32_t> destroyed_shaders;
    std::vector<uint32_t> destroyed_storage;

    bool create_shader(const detail::ShaderSource& vertex, const detail::ShaderSource& fragment,
                       uint32_t& id, std::string& error) override {
        const bool ok = RecordingRenderer::create_shader(vertex, fragment, id, error);
        // A failed build is logged too, with id 0, so its sources can still be inspected.
        programs.push_back({ok ? id : 0, vertex, fragment});
        return ok;
    }
    bool create_compute_shader(const detail::ShaderSource& source, uint32_t& id,
                               std::string& error) override {
        // Logged before the base call, so the source is kept even if creation fails.
        compute_sources.push_back(source);
        return RecordingRenderer::create_compute_shader(source, id, error);
    }
    void destroy_shader(uint32_t id) override {
        destroyed_shaders.push_back(id);
        RecordingRenderer::destroy_shader(id);
    }
    void destroy_storage_buffer(uint32_t id) override {
        destroyed_storage.push_back(id);
        RecordingRenderer::destroy_storage_buffer(id);
    }
    bool dispatch_compute(uint32_t shader, uint32_t x, uint32_t y, uint32_t z) override {
        dispatches.push_back({x, y, z});
        return RecordingRenderer::dispatch_compute(shader, x, y, z);
    }
    bool set_shader_int(uint32_t shader, const char* name, int v) override {
        return record(shader, name, {float(v), 0, 0},
                      RecordingRenderer::set_shader_int(shader, name, v));
    }
    bool set_shader_float(uint32_t shader, const char* name, float v) override {
        return record(shader, name, {v, 0, 0},
                      RecordingRenderer::set_shader_float(shader, name, v));
    }
    bool set_shader_float2(uint32_t shader, const char* name, float x, float y) override {
        return record(shader, name, {x, y, 0},
                      RecordingRenderer::set_shader_float2(shader, name, x, y));
    }
    bool set_shader_mat4(uint32_t shader, const char* name, const float* m) override {
        // Only elements 0 and 5 are kept, the first two of the diagonal; a null matrix is logged
        // as zeros.
        return record(shader, name, {m ? m[0] : 0, m ? m[5] : 0, 0},
                      RecordingRenderer::set_shader_mat4(shader, name, m));
    }

    // The last value given to the named uniform of the shader.
    const Uniform* last_uniform(uint32_t shader, const std::string& name) const {
        // Searches from the newest entry back. The returned pointer lasts only until the next
        // uniform is set, as the vector may then move its storage.
        for (auto it = uniforms.rbegin(); it != uniforms.rend(); ++it)
            if (it->shader == shader && it->name == name) return &*it;
        return nullptr;
    }

private:
    bool record(uint32_t shader, const char* name, std::array<float, 3> values, bool result) {
        // A null name becomes an empty string, because building a std::string from null is
        // undefined. Refused values are logged with result false.
        uniforms.push_back({shader, name ? name : "", values, result});
        return result;
    }
};

class FxRecordingTest : public ::testing::Test {
protected:
    void SetUp() override { open(GraphicsBackend::Direct3D12); }

    void TearDown() override {
        // The display goes first, as it owns the renderer; the factory goes next, as it captures
        // this fixture.
        display_shutdown();
        detail::set_renderer_factory_override(nullptr);
        set_graphics_backend(GraphicsBackend::Direct3D12);
    }

    // (Re)opens a 320 by 240 display on a fresh recording renderer; the backend choice decides
    // what the effects scale and which way up targets are.
    void open(GraphicsBackend backend) {
        // A failed assertion in here only leaves open, not the test that called it.
        display_shutdown();
        ASSERT_TRUE(set_graphics_backend(backend)) << last_error();
        detail::set_renderer_factory_override([this](GraphicsBackend) {
            auto r = detail::make_renderer<FxRecordingRenderer>();
            // The raw pointer is taken before ownership passes to the display, so it dangles once
            // that display shuts down.
            renderer = static_cast<FxRecordingRenderer*>(r.get());
            return r;
        });
        // Reset so that the check after the mode is set proves the factory ran.
        renderer = nullptr;
        ASSERT_TRUE(set_gfx_mode(1, 320, 240, 0, 0)) << last_error();
        ASSERT_NE(renderer, nullptr);
        // Drops what opening the display recorded, so tests start from their own calls.
        renderer->take_submissions();
        renderer->calls.clear();
    }

    FxRecordingRenderer* renderer = nullptr;  // owned by the display
};

}  // namespace tv::test
