// fx3d_fixture.h: a display on the recording renderer with the 3D state reset around each test.
#pragma once

#include "core/display_internal.h"
#include "core/error.h"
#include "fx3d/surface3d_internal.h"
#include "support/recording_renderer.h"

#include <gtest/gtest.h>

namespace tv::test {

// Gives each test a 320 by 240 display on the recording renderer and resets the shared 3D state
// before and after it, so lights, fog or shadows set by one test do not reach the next. The scope
// member is built before SetUp opens the display and outlives TearDown.
class Fx3dTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_3d_state();
        ASSERT_TRUE(set_gfx_mode(1, 320, 240, 0, 0)) << last_error();
        renderer = RecordingRendererScope::last_3d();
        ASSERT_NE(renderer, nullptr);
        clear_error();
    }

    void TearDown() override {
        // Ended while the display still exists, even if a failed assertion left a surface active.
        end_surface_3d();
        display_shutdown();
        reset_3d_state();
    }

    static void reset_3d_state() {
        set_light_3d(Light3D());
        set_local_lights_3d({});
        set_render_style_3d(RenderStyle3D::Shaded);
        detail::shadow_state() = detail::ShadowState();
        detail::fog_state() = detail::FogState();
        detail::Active3D& a = detail::active_3d();
        a.caster = nullptr;
        a.local_caster = false;
    }

    RecordingRendererScope scope{true};
    RecordingRenderer3D* renderer = nullptr;
};

}  // namespace tv::test
