// no_display_calls_test.cpp: calls that need a display say what is missing when none is open,
// and when they are handed a target or mesh of a display that has been shut down.
#include "fx3d/fx3d_fixture.h"

#include "core/draw.h"
#include "core/font.h"
#include "core/resource.h"

#include <functional>
#include <string>

namespace {

using namespace tv;

class CallsWithoutDisplay : public tv::test::Fx3dTest {};

TEST_F(CallsWithoutDisplay, SayWhatIsMissing) {
    // Made while the display is open, used once it is closed.
    Bitmap* target = create_render_target(8, 8);
    Mesh* mesh = create_cube_mesh(1.0f, Colour(255, 255, 255, 255));
    Bitmap* memory = create_bitmap(4, 4);
    ASSERT_TRUE(target && mesh && memory) << last_error();
    display_shutdown();

    struct Case {
        const char* name;
        std::function<bool()> call;  // true when the call reported success
        const char* error;
        bool closed_display_object;  // also refused while a later display is open
    };
    const Case cases[] = {
        {"create_video_bitmap",
         [] {
             Bitmap* b = create_video_bitmap(4, 4);
             destroy_bitmap(b);
             return b != nullptr;
         },
         "Unable to create the bitmap's texture: no display is open", false},
        {"upload_bitmap", [&] { return upload_bitmap(memory); },
         "Unable to create the bitmap's texture: no display is open", false},
        {"save_bitmap of the screen", [] { return save_bitmap(screen, "unused.png"); },
         "Unable to save the screen: no display is open", false},
        {"rectfill on the screen",
         [] {
             rectfill(screen, 0, 0, 4, 4, Colour(10, 20, 30, 255));
             return false;
         },
         "Unable to draw onto the screen: no display is open", false},
        {"draw_sprite",
         [&] {
             draw_sprite(memory, 0, 0);
             return false;
         },
         "Unable to draw the sprite: no display is open", false},
        {"gprintf",
         [] {
             gprintf(0, 0, Colour(255, 255, 255, 255), "%d", 1);
             return false;
         },
         "Unable to draw text: no display is open", false},
        {"create_render_target", [] { return create_render_target(8, 8) != nullptr; },
         "Unable to create framebuffer for render target: no display is open", false},
        {"create_surface_3d", [] { return create_surface_3d(8, 8, 1) != nullptr; },
         "Unable to create the 3D surface: no display is open", false},
        {"begin_render_target on a closed display's target",
         [&] { return begin_render_target(target); },
         "Unable to bind the render target: the target belongs to a closed display", true},
        {"draw_mesh with a closed display's mesh",
         [&] { return draw_mesh(mesh, glm::mat4(1.0f), Material()); },
         "draw_mesh requires a mesh and an active 3D surface: the mesh belongs to a closed display",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_error();
        EXPECT_FALSE(c.call());
        EXPECT_EQ(last_error(), c.error);
    }

    // A new display does not adopt the old one's objects.
    ASSERT_TRUE(set_gfx_mode(1, 320, 240, 0, 0)) << last_error();
    for (const Case& c : cases) {
        if (!c.closed_display_object) continue;
        SCOPED_TRACE(std::string(c.name) + ", in a new display");
        clear_error();
        EXPECT_FALSE(c.call());
        EXPECT_EQ(last_error(), c.error);
    }
    end_render_target();
    destroy_bitmap(target);
    destroy_bitmap(memory);
    destroy_mesh(mesh);
}

}  // namespace
