// display_targets_test.cpp: render targets, the stack of bound targets, clears and the normal pass.
#include "display_fixture.h"

#include "core/draw.h"

#include <array>
#include <memory>

namespace {

using tv::Bitmap;
using tv::Colour;

using Pixel = std::array<uint8_t, 4>;

// Frees a target's record; the renderer's objects go with the display.
struct TargetDeleter {
    void operator()(Bitmap* b) const { delete b; }
};
using TargetPtr = std::unique_ptr<Bitmap, TargetDeleter>;

class RenderTargets : public tv::test::DisplayFixture {
protected:
    void SetUp() override {
        DisplayFixture::SetUp();
        open(640, 480, 320, 240);
    }

    TargetPtr target(int w, int h) {
        Bitmap* b = tv::create_render_target(w, h);
        EXPECT_NE(b, nullptr) << tv::last_error();
        return TargetPtr(b);
    }

    // What GPU drawing does to a target: its texture changes, its flags do not.
    void draw(const Bitmap* b, Pixel p) {
        std::vector<uint8_t>& rgba = renderer->textures.at(b->texture).rgba;
        for (size_t i = 0; i < rgba.size(); i += 4) std::copy(p.begin(), p.end(), &rgba[i]);
    }

    // Every pixel of what the renderer holds for b (its texture), or of the back buffer.
    Pixel only_pixel(const Bitmap* b) {
        const tv::test::MemoryTexture& t =
            b ? renderer->textures.at(b->texture) : renderer->back_buffer;
        Pixel first{t.rgba[0], t.rgba[1], t.rgba[2], t.rgba[3]};
        for (size_t i = 0; i < t.rgba.size(); i += 4) {
            const Pixel p{t.rgba[i], t.rgba[i + 1], t.rgba[i + 2], t.rgba[i + 3]};
            if (p != first) ADD_FAILURE() << "not one flat colour at byte " << i;
            if (p != first) break;
        }
        return first;
    }
};

TEST_F(RenderTargets, CreationChecksSizeAndRenderer) {
    struct Case {
        const char* name;
        int w, h;
        bool open;
        const char* failing_op;
        const char* error;
    };
    const Case cases[] = {
        {"zero width without a renderer", 0, 10, false, nullptr,
         "Render target dimensions must be positive"},
        {"negative height", 10, -1, true, nullptr, "Render target dimensions must be positive"},
        {"wider than the backend's textures", 16385, 1, true, nullptr,
         "Render target exceeds the maximum texture size of the graphics backend"},
        {"no renderer", 8, 8, false, nullptr,
         "Unable to create framebuffer for render target: no display is open"},
        {"renderer refuses", 8, 8, true, "create_render_target",
         "Unable to create framebuffer for render target"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.open)
            open();
        else
            tv::display_shutdown();
        if (c.failing_op) renderer->fail.insert(c.failing_op);
        tv::clear_error();
        EXPECT_EQ(tv::create_render_target(c.w, c.h), nullptr);
        EXPECT_EQ(tv::last_error(), c.error);
    }
}

TEST_F(RenderTargets, NewTargetHoldsBothHandlesAndNoPixels) {
    TargetPtr t = target(256, 128);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->w, 256);
    EXPECT_EQ(t->h, 128);
    EXPECT_NE(t->texture, 0u);
    EXPECT_EQ(renderer->framebuffers.at(t->framebuffer), t->texture);
    EXPECT_TRUE(t->pixels.empty());
    EXPECT_EQ(t->kind, 0);
    EXPECT_EQ(t->pixels_dirty, 0);
    EXPECT_EQ(t->gpu_dirty, 0);
}

TEST_F(RenderTargets, BoundTargetSizeIsTheScreenSize) {
    TargetPtr t = target(256, 128);
    ASSERT_TRUE(tv::begin_render_target(t.get()));
    EXPECT_EQ(tv::screen_width(), 256);
    EXPECT_EQ(tv::screen_height(), 128);
    EXPECT_EQ(tv::virtual_screen_width(), 320);
    EXPECT_EQ(renderer->bound_target(), t->framebuffer);
    EXPECT_TRUE(tv::detail::is_active_render_target(t.get()));
    EXPECT_EQ(t->gpu_dirty, 1);
    tv::end_render_target();
    EXPECT_EQ(tv::screen_width(), 320);
    EXPECT_EQ(tv::screen_height(), 240);
    EXPECT_EQ(renderer->bound_target(), 0u);
    EXPECT_FALSE(tv::detail::is_active_render_target(t.get()));
}

TEST_F(RenderTargets, NestedTargetsTakeTheDrawingInTurn) {
    TargetPtr a = target(64, 64), b = target(32, 16);
    tv::clear_to_colour(tv::screen, Colour(0, 0, 0, 255));
    ASSERT_TRUE(tv::begin_render_target(a.get()));
    ASSERT_TRUE(tv::begin_render_target(b.get()));
    EXPECT_EQ(tv::screen_width(), 32);
    EXPECT_TRUE(tv::detail::on_render_target_stack(a.get()));
    EXPECT_FALSE(tv::detail::is_active_render_target(a.get()));

    // Given the screen, a clear lands in the bound target.
    tv::clear_to_colour(tv::screen, Colour(255, 0, 0, 255));
    EXPECT_EQ(only_pixel(b.get()), (Pixel{255, 0, 0, 255}));
    EXPECT_EQ(only_pixel(a.get()), (Pixel{0, 0, 0, 0}));

    tv::end_render_target();
    EXPECT_EQ(tv::screen_width(), 64);
    EXPECT_TRUE(tv::detail::is_active_render_target(a.get()));
    tv::clear_render_target(Colour(0, 255, 0, 128));
    EXPECT_EQ(only_pixel(a.get()), (Pixel{0, 255, 0, 128}));
    EXPECT_EQ(only_pixel(b.get()), (Pixel{255, 0, 0, 255}));

    tv::end_render_target();
    EXPECT_EQ(tv::screen_width(), 320);
    EXPECT_EQ(only_pixel(nullptr), (Pixel{0, 0, 0, 255}));
}

TEST_F(RenderTargets, EndWithNothingBoundChangesNothing) {
    tv::end_render_target();
    EXPECT_EQ(renderer->count_calls("end_render_target"), 0);
    EXPECT_EQ(tv::screen_width(), 320);
}

TEST_F(RenderTargets, RefusedBindsLeaveTheStackAlone) {
    TargetPtr a = target(64, 64), b = target(16, 16);
    ASSERT_TRUE(tv::begin_render_target(a.get()));
    Bitmap memory;  // no framebuffer
    memory.w = memory.h = 4;
    EXPECT_FALSE(tv::begin_render_target(&memory));
    EXPECT_FALSE(tv::begin_render_target(nullptr));

    renderer->fail.insert("begin_render_target");
    tv::clear_error();
    EXPECT_FALSE(tv::begin_render_target(b.get()));
    EXPECT_EQ(tv::last_error(), "Recording renderer cannot bind the render target");
    EXPECT_TRUE(tv::detail::is_active_render_target(a.get()));
    EXPECT_FALSE(tv::detail::on_render_target_stack(b.get()));
    EXPECT_EQ(tv::screen_width(), 64);
    EXPECT_EQ(b->gpu_dirty, 0);
}

TEST_F(RenderTargets, UnbindErrorIsReportedAndThePopStands) {
    TargetPtr a = target(64, 64);
    ASSERT_TRUE(tv::begin_render_target(a.get()));
    renderer->fail.insert("end_render_target");
    tv::end_render_target();
    EXPECT_EQ(tv::last_error(), "Recording renderer has no render target bound");
    EXPECT_FALSE(tv::detail::on_render_target_stack(a.get()));
    EXPECT_EQ(tv::screen_width(), 320);
}

// The rectangle is in pixels of one destination, so binding and unbinding turn it off, and a
// refused bind does not bring it back.
TEST_F(RenderTargets, BindingAndUnbindingTurnTheClipRectangleOff) {
    TargetPtr a = target(64, 64);
    struct Case {
        const char* name;
        void (*step)(Bitmap*);
    };
    const Case cases[] = {
        {"bind", [](Bitmap* t) { EXPECT_TRUE(tv::begin_render_target(t)); }},
        {"unbind", [](Bitmap*) { tv::end_render_target(); }},
        {"refused bind",
         [](Bitmap* t) {
             Bitmap copy = *t;
             copy.framebuffer = 999;  // unknown to the renderer
             EXPECT_FALSE(tv::begin_render_target(&copy));
         }},
        {"normal pass", [](Bitmap* t) { EXPECT_TRUE(tv::begin_normal_pass(t)); }},
        {"end of the normal pass", [](Bitmap*) { tv::end_normal_pass(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tv::set_clip_rect(4, 5, 20, 10);
        c.step(a.get());
        int x = 0, y = 0, w = 0, h = 0;
        EXPECT_FALSE(tv::get_clip_rect(&x, &y, &w, &h));
        EXPECT_FALSE(renderer->clip.enabled);
        EXPECT_EQ(renderer->clip.x, 4.0f);
        EXPECT_EQ(renderer->clip.height, 10.0f);
    }
}

TEST_F(RenderTargets, NewerMemoryCopyIsUploadedBeforeBinding) {
    TargetPtr t = target(4, 4);
    tv::putpixel(t.get(), 1, 1, Colour(9, 8, 7, 6));  // not bound: written in memory
    ASSERT_EQ(t->pixels_dirty, 1);

    renderer->fail.insert("upload_texture");
    EXPECT_FALSE(tv::begin_render_target(t.get()));
    EXPECT_FALSE(tv::detail::on_render_target_stack(t.get()));
    EXPECT_EQ(renderer->count_calls("begin_render_target"), 0);

    renderer->fail.clear();
    ASSERT_TRUE(tv::begin_render_target(t.get()));
    const std::vector<uint8_t>& rgba = renderer->textures.at(t->texture).rgba;
    EXPECT_EQ((Pixel{rgba[20], rgba[21], rgba[22], rgba[23]}), (Pixel{9, 8, 7, 6}));
    EXPECT_EQ(t->pixels_dirty, 0);
    EXPECT_EQ(t->gpu_dirty, 1);
    tv::end_render_target();
}

TEST_F(RenderTargets, ClearingAnotherBitmapFillsItsMemory) {
    Bitmap* m = tv::create_bitmap(3, 2);
    ASSERT_NE(m, nullptr);
    renderer->calls.clear();
    tv::clear_to_colour(m, Colour(1, 2, 3, 4));
    for (size_t i = 0; i < m->pixels.size(); i += 4)
        EXPECT_EQ((Pixel{m->pixels[i], m->pixels[i + 1], m->pixels[i + 2], m->pixels[i + 3]}),
                  (Pixel{1, 2, 3, 4}));
    EXPECT_EQ(m->pixels_dirty, 1);
    EXPECT_EQ(tv::getpixel(m, 2, 1), Colour(1, 2, 3, 4));
    EXPECT_TRUE(renderer->calls.empty()) << "no GPU work for a memory bitmap";
    tv::clear_to_colour(static_cast<Bitmap*>(nullptr), Colour(1, 2, 3, 4));
    tv::destroy_bitmap(m);

    // A target that is not bound is not the destination: its memory copy takes the colour and
    // the texture follows at its next use.
    TargetPtr t = target(2, 2);
    tv::clear_to_colour(t.get(), Colour(5, 6, 7, 8));
    EXPECT_EQ(t->pixels_dirty, 1);
    EXPECT_EQ(only_pixel(t.get()), (Pixel{0, 0, 0, 0}));
    ASSERT_TRUE(tv::begin_render_target(t.get()));
    tv::end_render_target();
    EXPECT_EQ(only_pixel(t.get()), (Pixel{5, 6, 7, 8}));
}

// A CPU read makes the memory copy current, but drawing into the target goes on after it, while
// it is bound and whenever it is the top again: once popped, its GPU copy is the newer one.
TEST_F(RenderTargets, TargetReadWhileBoundStillShowsLaterDrawing) {
    TargetPtr a = target(4, 4), b = target(2, 2);
    ASSERT_TRUE(tv::begin_render_target(a.get()));
    draw(a.get(), {255, 0, 0, 255});
    ASSERT_TRUE(tv::begin_render_target(b.get()));
    EXPECT_EQ(tv::getpixel(a.get(), 0, 0), Colour(255, 0, 0, 255));  // read while covered
    tv::end_render_target();
    draw(a.get(), {0, 0, 255, 255});
    EXPECT_EQ(tv::getpixel(a.get(), 1, 1), Colour(0, 0, 255, 255));  // read while bound
    draw(a.get(), {0, 255, 0, 255});
    tv::end_render_target();
    EXPECT_EQ(a->gpu_dirty, 1);
    EXPECT_EQ(tv::getpixel(a.get(), 3, 3), Colour(0, 255, 0, 255));
}

TEST_F(RenderTargets, BlendModeIsForwarded) {
    tv::set_blend_mode(tv::BlendMode::Additive);
    EXPECT_EQ(renderer->blend, tv::BlendMode::Additive);
}

TEST_F(RenderTargets, NormalPassStartsFlatAndEndsWithThePop) {
    TargetPtr t = target(8, 8), inner = target(4, 4);
    ASSERT_TRUE(tv::begin_normal_pass(t.get()));
    EXPECT_TRUE(tv::detail::normal_pass_active());
    EXPECT_EQ(only_pixel(t.get()), (Pixel{128, 128, 255, 0}));
    EXPECT_EQ(tv::screen_width(), 8);

    EXPECT_FALSE(tv::begin_normal_pass(inner.get()));
    EXPECT_FALSE(tv::detail::on_render_target_stack(inner.get()));

    // A target begun inside the pass is drawn with the pass still on.
    ASSERT_TRUE(tv::begin_render_target(inner.get()));
    EXPECT_TRUE(tv::detail::normal_pass_active());
    tv::end_render_target();

    tv::end_normal_pass();
    EXPECT_FALSE(tv::detail::normal_pass_active());
    EXPECT_FALSE(tv::detail::on_render_target_stack(t.get()));
    EXPECT_EQ(tv::screen_width(), 320);
    EXPECT_EQ(t->gpu_dirty, 1);
    tv::end_normal_pass();  // no pass: nothing to pop
    EXPECT_EQ(renderer->count_calls("end_render_target"), 2);
    // Read back, the target is the flat normal wherever nothing was drawn.
    EXPECT_EQ(tv::getpixel(t.get(), 7, 0), Colour(128, 128, 255, 0));
}

TEST_F(RenderTargets, NormalPassNeedsAFramebuffer) {
    Bitmap memory;
    memory.w = memory.h = 4;
    EXPECT_FALSE(tv::begin_normal_pass(&memory));
    EXPECT_FALSE(tv::begin_normal_pass(nullptr));
    EXPECT_FALSE(tv::detail::normal_pass_active());
}

// The renderer's objects die with the display: a target left bound must not stay on the stack,
// or the next display would report its size and refuse to let it be destroyed.
TEST_F(RenderTargets, ShutdownForgetsBoundTargets) {
    TargetPtr t = target(64, 64);
    ASSERT_TRUE(tv::begin_normal_pass(t.get()));
    tv::display_shutdown();
    EXPECT_FALSE(tv::detail::on_render_target_stack(t.get()));
    EXPECT_FALSE(tv::detail::normal_pass_active());
    open(640, 480);
    EXPECT_EQ(tv::screen_width(), 640);
    tv::end_render_target();
    EXPECT_EQ(renderer->count_calls("end_render_target"), 0);
}

// Ids restart with each renderer: a bitmap's texture or framebuffer from an earlier display would
// name an object of the new one. They are forgotten instead of passed on.
TEST_F(RenderTargets, HandlesOfAnEarlierDisplayAreNotPassedOn) {
    Bitmap* old_target = tv::create_render_target(8, 8);
    ASSERT_NE(old_target, nullptr);
    Bitmap* memory = tv::create_bitmap(4, 4);
    ASSERT_TRUE(tv::upload_bitmap(memory));
    tv::display_shutdown();
    open(640, 480, 320, 240);
    // The new renderer hands out the same ids again.
    TargetPtr fresh = target(8, 8);
    ASSERT_EQ(fresh->texture, old_target->texture);

    EXPECT_FALSE(tv::begin_render_target(old_target));
    tv::destroy_bitmap(old_target);
    EXPECT_EQ(renderer->count_calls("begin_render_target"), 0);
    EXPECT_EQ(renderer->count_calls("destroy_render_target"), 0);
    EXPECT_EQ(renderer->textures.count(fresh->texture), 1u);

    // A memory bitmap gets a texture of its own in the new renderer, its pixels uploaded there.
    tv::putpixel(memory, 0, 0, Colour(1, 2, 3, 4));
    ASSERT_TRUE(tv::upload_bitmap(memory));
    EXPECT_NE(memory->texture, fresh->texture);
    EXPECT_EQ(renderer->textures.at(memory->texture).rgba[0], 1);
    tv::destroy_bitmap(memory);
    EXPECT_EQ(renderer->textures.count(fresh->texture), 1u);
}

}  // namespace
