// draw_fixture.h: a display open on the recording renderer, for tests of what 2D drawing
// submits.
#pragma once

#include "core/display.h"
#include "core/error.h"
#include "core/renderer.h"
#include "support/recording_renderer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tv::test {

class DrawFixture : public ::testing::Test {
protected:
    void SetUp() override { open(GraphicsBackend::Direct3D12); }

    void TearDown() override {
        tv::display_shutdown();
        scope.reset();
        tv::set_graphics_backend(GraphicsBackend::Direct3D12);
    }

    // (Re)opens a 320 by 240 display; the backend choice decides the orientation of targets.
    void open(GraphicsBackend backend) {
        tv::display_shutdown();
        scope.reset();
        ASSERT_TRUE(tv::set_graphics_backend(backend)) << tv::last_error();
        scope = std::make_unique<RecordingRendererScope>();
        ASSERT_TRUE(tv::set_gfx_mode(1, 320, 240, 0, 0)) << tv::last_error();
        renderer = RecordingRendererScope::last;
        ASSERT_NE(renderer, nullptr);
        renderer->take_submissions();
        renderer->calls.clear();
    }

    std::vector<Submission> submitted() { return renderer->take_submissions(); }

    std::unique_ptr<RecordingRendererScope> scope;
    RecordingRenderer* renderer = nullptr;  // owned by the display
};

}  // namespace tv::test
