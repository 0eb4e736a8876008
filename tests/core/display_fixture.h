// display_fixture.h: a recording renderer whose opening steps can be made to fail, with a log that
// outlives it, and a fixture that hands it out through the renderer factory.
#pragma once

#include "core/display_internal.h"
#include "core/error.h"
#include "core/renderer.h"
#include "support/recording_renderer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tv::test {

// What the next scripted renderers do; read when each one is created and used.
struct Script {
    std::vector<std::string> log;  // lifecycle calls, kept after the renderer is deleted
    std::string initialise_error;  // non-empty: initialise fails with this text
    std::string resize_error;      // non-empty: resize fails with this text
    uint32_t flags = SDL_WINDOW_RESIZABLE;
    bool vsync_active = false;
    uint64_t pipelines = 0;
    bool factory_gives_null = false;
};

class ScriptedRenderer : public RecordingRenderer {
public:
    explicit ScriptedRenderer(Script* s) : script(s) {}
    ~ScriptedRenderer() override { script->log.emplace_back("deleted"); }

    void configure_window() override {
        script->log.emplace_back("configure_window");
        RecordingRenderer::configure_window();
    }
    uint32_t window_flags() const override { return script->flags; }
    bool initialise(SDL_Window* w, std::string& error) override {
        script->log.emplace_back("initialise");
        if (!script->initialise_error.empty()) {
            error = script->initialise_error;
            return false;
        }
        return RecordingRenderer::initialise(w, error);
    }
    void shutdown() override {
        script->log.emplace_back("shutdown");
        RecordingRenderer::shutdown();
    }
    bool resize(int width, int height, std::string& error) override {
        script->log.emplace_back("resize " + std::to_string(width) + "x" + std::to_string(height));
        if (!script->resize_error.empty()) {
            error = script->resize_error;
            return false;
        }
        return RecordingRenderer::resize(width, height, error);
    }
    bool vsync_active() const override { return script->vsync_active; }
    void wait_idle() override { script->log.emplace_back("wait_idle"); }
    uint64_t pipelines_created() const override { return script->pipelines; }

    Script* script;
};

// Opens displays on scripted renderers; closes whatever is open afterwards.
class DisplayFixture : public ::testing::Test {
protected:
    void SetUp() override {
        tv::display_shutdown();
        tv::clear_error();
        detail::set_renderer_factory_override([this](GraphicsBackend) {
            std::unique_ptr<detail::Renderer> r;
            if (script.factory_gives_null) return r;
            r = detail::make_renderer<ScriptedRenderer>(&script);
            renderer = static_cast<ScriptedRenderer*>(r.get());
            return r;
        });
    }

    void TearDown() override {
        tv::display_shutdown();
        detail::set_renderer_factory_override(nullptr);
    }

    void open(int w = 640, int h = 480, int vw = 0, int vh = 0) {
        ASSERT_TRUE(tv::set_gfx_mode(1, w, h, vw, vh)) << tv::last_error();
        script.log.clear();
    }

    Script script;
    ScriptedRenderer* renderer = nullptr;  // the last one made; owned by the display
};

}  // namespace tv::test
