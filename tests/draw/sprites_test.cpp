// sprites_test.cpp: blits, the sprite family, the batch, the normal pass and the cursor, against
// the recording renderer's log.
#include "core/draw.h"
#include "core/input.h"
#include "core/resource_internal.h"
#include "draw_fixture.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace {
using tv::Bitmap;
using tv::Colour;
using tv::detail::PrimitiveType;
using tv::detail::Vertex2D;
using tv::test::Submission;

// Gives each test a memory bitmap and a render target, draws them through the sprite and blit
// functions, and checks positions, texture coordinates and vertex colours in the renderer's log.
// The bitmaps are made after the base fixture is set up and freed before it is torn down; reopen()
// keeps the same order when a test changes backend. As with the shapes, reading the log is taken
// to clear it, so only() judges the draws since the last read. The odd size of 10 by 20 and 16 by
// 8 makes a swapped width and height show up in the results.
class Sprites : public tv::test::DrawFixture {
protected:
    void SetUp() override {
        DrawFixture::SetUp();
        make_bitmaps();
    }
    void TearDown() override {
        free_bitmaps();
        DrawFixture::TearDown();
    }
    void make_bitmaps() {
        sprite = tv::create_bitmap(10, 20);
        target = tv::create_render_target(16, 8);
        // ASSERT leaves only this function, so a test still runs after a failure here.
        ASSERT_TRUE(sprite && target) << tv::last_error();
    }
    void free_bitmaps() {
        tv::destroy_bitmap(sprite);
        tv::destroy_bitmap(target);
        sprite = target = nullptr;
    }
    void reopen(tv::GraphicsBackend backend) {
        // The bitmaps go before the backend is replaced and are made again after it, so neither
        // outlives the renderer it was used with. Both pointers change, and a test must not keep
        // an old copy.
        free_bitmaps();
        open(backend);
        make_bitmaps();
    }
    Submission only() {
        // A wrong count is recorded and the test goes on, with an empty Submission if nothing was
        // drawn, so callers check that there are vertices before using them.
        std::vector<Submission> s = submitted();
        EXPECT_EQ(s.size(), 1u);
        return s.empty() ? Submission{} : s[0];
    }
    Bitmap* sprite = nullptr;  // 10 by 20 memory bitmap
    Bitmap* target = nullptr;  // 16 by 8 render target
};

// The vertex nearest the top left of the drawn quad.
const Vertex2D& top_left(const Submission& s) {
    // The smallest x + y marks the corner whatever order a draw path lists its vertices in. The
    // list must not be empty, and the result refers into the Submission, which has to outlive it.
    return *std::min_element(
        s.vertices.begin(), s.vertices.end(),
        [](const Vertex2D& a, const Vertex2D& b) { return a.x + a.y < b.x + b.y; });
}

// The mean of the vertices, which is the middle of a quad that lists each corner once. Only x and
// y are set to anything meaningful.
Vertex2D centre(const Submission& s) {
    Vertex2D c;
    c.x = c.y = 0;
    for (const Vertex2D& v : s.vertices) {
        c.x += v.x / float(s.vertices.size());
        c.y += v.y / float(s.vertices.size());
    }
    return c;
}
}  // namespace

// Each sprite takes 6 vertices, so 49152 holds exactly 8192 sprites and the split never cuts one
// in two. The 10000 sprites need 60000 vertices, which leaves 1808 sprites, or 10848 vertices, for
// the second submission. Instance i is centred on x = i and is 10 wide, so its left edge is at i -
// 5.
TEST_F(Sprites, BatchSubmitsAtMost49152Vertices) {
    std::vector<tv::SpriteInstance> many(10000);
    for (size_t i = 0; i < many.size(); ++i) many[i].x = float(i);
    tv::draw_sprite_batch(sprite, many);
    const std::vector<Submission> s = submitted();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].vertices.size(), 49152u);
    EXPECT_EQ(s[1].vertices.size(), 10848u);
    EXPECT_EQ(s[0].type, PrimitiveType::Triangles);
    EXPECT_EQ(s[1].texture, sprite->texture);
    // The first sprite after the split is sprite 8192.
    EXPECT_FLOAT_EQ(s[1].vertices[0].x, 8192.0f - 5.0f);
}

TEST_F(Sprites, BatchInstanceGeometryAndColour) {
    tv::SpriteInstance i;
    i.x = 100;
    i.y = 50;
    i.scale_x = -2;  // mirrored and doubled
    i.src_x = 2;
    i.src_y = 4;
    i.src_w = 5;
    i.src_h = 10;
    i.colour = Colour(255, 0, 51, 255);
    tv::draw_sprite_batch(sprite, {i});
    const Submission s = only();
    ASSERT_EQ(s.vertices.size(), 6u);
    // Top-left corner (dx = -hw with hw = -5): lands right of the centre.
    EXPECT_FLOAT_EQ(s.vertices[0].x, 105);
    EXPECT_FLOAT_EQ(s.vertices[0].y, 45);
    // Texture coordinates are the source rectangle over the 10 by 20 bitmap: 2 / 10 and 4 / 20 at
    // the first corner, (2 + 5) / 10 and (4 + 10) / 20 at the opposite one.
    EXPECT_FLOAT_EQ(s.vertices[0].u, 0.2f);
    EXPECT_FLOAT_EQ(s.vertices[0].v, 0.2f);
    EXPECT_FLOAT_EQ(s.vertices[2].u, 0.7f);
    EXPECT_FLOAT_EQ(s.vertices[2].v, 0.7f);
    // The second triangle starts again at the first corner, passes the opposite one and ends at
    // the bottom left, which the mirroring has put at x 105.
    EXPECT_FLOAT_EQ(s.vertices[3].x, s.vertices[0].x);
    EXPECT_FLOAT_EQ(s.vertices[4].y, s.vertices[2].y);
    EXPECT_FLOAT_EQ(s.vertices[5].x, 105);
    EXPECT_FLOAT_EQ(s.vertices[5].y, 55);
    EXPECT_FLOAT_EQ(s.vertices[1].b, 0.2f);
    tv::draw_sprite_batch(sprite, {});
    EXPECT_TRUE(submitted().empty());
}

TEST_F(Sprites, SpriteExPivotRotatesAboutThePivot) {
    tv::SpriteParams p;
    p.x = 50;
    p.y = 60;
    p.pivot_x = 0;
    p.pivot_y = 0;
    p.angle = 90;
    tv::draw_sprite_ex(sprite, p);
    // With the pivot at the top left, the sprite's middle lies (5, 10) from it. A quarter turn
    // clockwise makes that (-10, 5), so from (50, 60) the middle moves to (40, 65).
    const Vertex2D c = centre(only());
    EXPECT_NEAR(c.x, 40.0f, 1e-4f);
    EXPECT_NEAR(c.y, 65.0f, 1e-4f);

    // The pivot is now the middle, so the left edge is at 50 - 5 = 45. The flip moves the corners
    // and leaves their texture coordinates alone, which is why vertex 1, with u = 1, is found on
    // the left.
    p.flip_h = true;
    p.angle = 0;
    p.pivot_x = p.pivot_y = 0.5f;
    tv::draw_sprite_ex(sprite, p);
    const Submission s = only();
    // Mirrored: the corner at the left edge shows u = 1.
    EXPECT_FLOAT_EQ(s.vertices[1].x, 45.0f);
    EXPECT_FLOAT_EQ(s.vertices[1].u, 1.0f);
}

TEST_F(Sprites, PremultipliedExactlyForFramebufferTextures) {
    // The target is drawn between two ordinary draws, so the last check also shows that the flag
    // does not stay set after it.
    tv::draw_sprite(sprite, 0, 0);
    EXPECT_FALSE(only().premultiplied);
    tv::draw_sprite(target, 0, 0);
    EXPECT_TRUE(only().premultiplied);
    tv::rectfill(tv::screen, 0, 0, 4, 4, Colour(1, 1, 1));
    EXPECT_FALSE(only().premultiplied);
}

TEST_F(Sprites, GuardsDrawNothing) {
    ASSERT_TRUE(tv::begin_render_target(target));
    // A target may not be sampled while it is being drawn to. The draws that follow are made with
    // nothing bound, so their own arguments must be what stops them.
    tv::draw_sprite(target, 0, 0);
    tv::end_render_target();
    tv::draw_sprite(tv::screen, 0, 0);
    tv::draw_sprite(nullptr, 0, 0);
    // From here the sizes are at fault: a zero drawn width, a zero source width, a negative drawn
    // height. One check at the end covers the whole list.
    tv::draw_sprite_rotated_stretched(sprite, 0, 0, 0, 0, 5);
    tv::draw_sprite_region_rotated(sprite, 0, 0, 0, 5, 0, 0, 5, 5, 0, 0, 0);
    tv::draw_sprite_region_flipped(sprite, 0, 0, 5, 5, 0, 0, 5, -1, false, false, false);
    tv::blit(tv::screen, tv::screen, 0, 0, 0, 0, 5, 5);
    tv::blit(sprite, tv::screen, 50, 50, 0, 0, 5, 5);  // source rectangle outside
    tv::stretch_blit(sprite, tv::screen, 0, 0, 0, 5, 0, 0, 5, 5);
    tv::masked_blit(sprite, tv::screen, 0, 0, 0, 0, -1, 5);
    EXPECT_TRUE(submitted().empty());
}

TEST_F(Sprites, BlitClipsTheSourceRectangle) {
    // Source x runs from -5 to 5 and loses its first 5 columns. The destination's left edge moves
    // by the same 5, from 100 to 105, so the remaining pixels land where they would have without
    // clipping.
    tv::blit(sprite, tv::screen, -5, 2, 100, 50, 10, 4);
    const Submission s = only();
    ASSERT_EQ(s.type, PrimitiveType::TriangleFan);
    ASSERT_EQ(s.vertices.size(), 4u);
    EXPECT_FLOAT_EQ(s.vertices[0].x, 105);
    EXPECT_FLOAT_EQ(s.vertices[0].y, 50);
    EXPECT_FLOAT_EQ(s.vertices[2].x, 110);
    EXPECT_FLOAT_EQ(s.vertices[2].y, 54);
    EXPECT_FLOAT_EQ(s.vertices[0].u, 0.0f);
    EXPECT_FLOAT_EQ(s.vertices[2].u, 0.5f);
    EXPECT_FLOAT_EQ(s.vertices[0].v, 0.1f);
    EXPECT_FLOAT_EQ(s.vertices[2].v, 0.3f);

    tv::blit(sprite, tv::screen, 0, 0, 0, 0, INT32_MAX, INT32_MAX);  // no overflow
    EXPECT_FLOAT_EQ(only().vertices[2].x, 10);

    // Source rows 10 to 30 keep only 10 to 20, half of what was asked for, so the drawn height is
    // halved from 30 to 15 and the scale stays the same.
    tv::stretch_blit(sprite, tv::screen, 0, 10, 10, 20, 0, 0, 30, 30);  // clipped to 10 rows
    const Submission t = only();
    EXPECT_FLOAT_EQ(t.vertices[2].x, 30);
    EXPECT_FLOAT_EQ(t.vertices[2].y, 15);
}

TEST_F(Sprites, FlipsSwapTextureCoordinates) {
    tv::draw_sprite_h_flip(sprite, 0, 0);
    Submission s = only();
    EXPECT_FLOAT_EQ(s.vertices[0].u, 1.0f);
    EXPECT_FLOAT_EQ(s.vertices[0].v, 0.0f);
    tv::draw_sprite_v_flip(sprite, 0, 0);
    s = only();
    EXPECT_FLOAT_EQ(s.vertices[0].u, 0.0f);
    EXPECT_FLOAT_EQ(s.vertices[0].v, 1.0f);
    // Transposed: the top-right display corner shows the bottom-left texture corner.
    tv::draw_sprite_region_flipped(sprite, 0, 0, 10, 20, 0, 0, 10, 20, false, false, true);
    s = only();
    EXPECT_FLOAT_EQ(s.vertices[1].u, 0.0f);
    EXPECT_FLOAT_EQ(s.vertices[1].v, 1.0f);
}

TEST_F(Sprites, RotatedQuadsTurnClockwiseOnScreen) {
    // A quarter turn takes (x, y) to (-y, x), which looks clockwise because y grows downwards.
    tv::draw_sprite_rotated(sprite, 100, 100, 90);
    Submission s = only();
    // The top-left corner (-5, -10) turns to (10, -5).
    EXPECT_NEAR(s.vertices[0].x, 110, 1e-4f);
    EXPECT_NEAR(s.vertices[0].y, 95, 1e-4f);
    tv::draw_sprite_region_rotated(sprite, 0, 0, 10, 20, 0, 0, 10, 20, 0, 0, 90);
    s = only();
    EXPECT_NEAR(s.vertices[1].x, 0, 1e-4f);  // top-right (10, 0) about the top-left corner
    EXPECT_NEAR(s.vertices[1].y, 10, 1e-4f);
}

// Every textured path shows a render target upright: on OpenGL, whose targets are stored
// bottom row first, the top of the drawn quad samples v = 1; elsewhere, and for ordinary
// bitmaps, v = 0.
TEST_F(Sprites, RenderTargetsAreUprightInEveryTexturedPath) {
    struct Path {
        const char* name;
        std::function<void(Bitmap*)> draw;
    };
    // Each path takes the bitmap as an argument because reopen() replaces both pointers. Every
    // source starts at the bitmap's top row and every angle is 0, so the top of the quad samples
    // exactly v = 0, or 1 when flipped.
    const Path paths[] = {
        {"draw_sprite", [](Bitmap* b) { tv::draw_sprite(b, 10, 10); }},
        {"draw_sprite_stretched", [](Bitmap* b) { tv::draw_sprite_stretched(b, 10, 10, 40, 40); }},
        {"draw_sprite_rotated", [](Bitmap* b) { tv::draw_sprite_rotated(b, 50, 50, 0); }},
        {"draw_sprite_rotated_stretched",
         [](Bitmap* b) { tv::draw_sprite_rotated_stretched(b, 50, 50, 0, 30, 30); }},
        {"draw_sprite_region_rotated",
         [](Bitmap* b) { tv::draw_sprite_region_rotated(b, 0, 0, 4, 4, 10, 10, 8, 8, 0, 0, 0); }},
        {"draw_sprite_region_flipped",
         [](Bitmap* b) {
             tv::draw_sprite_region_flipped(b, 0, 0, 4, 4, 10, 10, 8, 8, false, false, false);
         }},
        {"draw_sprite_ex", [](Bitmap* b) { tv::draw_sprite_ex(b, tv::SpriteParams{}); }},
        {"draw_sprite_batch", [](Bitmap* b) { tv::draw_sprite_batch(b, {tv::SpriteInstance{}}); }},
        {"blit", [](Bitmap* b) { tv::blit(b, tv::screen, 0, 0, 10, 10, 4, 4); }},
        {"masked_blit", [](Bitmap* b) { tv::masked_blit(b, tv::screen, 0, 0, 10, 10, 4, 4); }},
        {"stretch_blit",
         [](Bitmap* b) { tv::stretch_blit(b, tv::screen, 0, 0, 4, 4, 10, 10, 8, 8); }},
        {"textured rectfill", [](Bitmap* b) { tv::rectfill(tv::screen, 0, 0, 9, 9, b); }},
    };
    struct Backend {
        const char* name;
        tv::GraphicsBackend backend;
        bool flipped;
    };
    const Backend backends[] = {{"OpenGL", tv::GraphicsBackend::OpenGL, true},
                                {"Vulkan", tv::GraphicsBackend::Vulkan, false},
                                {"Direct3D 12", tv::GraphicsBackend::Direct3D12, false}};
    for (const Backend& be : backends) {
        SCOPED_TRACE(be.name);
        reopen(be.backend);
        for (const Path& p : paths) {
            SCOPED_TRACE(p.name);
            p.draw(target);
            const Submission t = only();
            ASSERT_FALSE(t.vertices.empty());
            EXPECT_FLOAT_EQ(top_left(t).v, be.flipped ? 1.0f : 0.0f);
            // The memory bitmap goes through the same path as a control, so a flip applied to
            // every texture would be caught.
            p.draw(sprite);
            const Submission m = only();
            ASSERT_FALSE(m.vertices.empty());
            EXPECT_FLOAT_EQ(top_left(m).v, 0.0f);
        }
    }
}

TEST_F(Sprites, FlippedRegionOnOpenGLTargetKeepsItsFlipsRelativeToUpright) {
    reopen(tv::GraphicsBackend::OpenGL);
    tv::draw_sprite_v_flip(target, 0, 0);
    EXPECT_FLOAT_EQ(only().vertices[0].v, 0.0f);  // mirrored upright = stored order
    tv::draw_sprite_region_flipped(target, 0, 2, 16, 4, 0, 0, 16, 4, false, false, false);
    const Submission s = only();
    // On OpenGL a row becomes v = 1 - row / height: row 2 gives 1 - 2 / 8 = 0.75 and row 6 gives
    // 0.25.
    EXPECT_FLOAT_EQ(s.vertices[0].v, 0.75f);  // source rows 2..6 of 8, counted from the top
    EXPECT_FLOAT_EQ(s.vertices[2].v, 0.25f);
}

TEST_F(Sprites, NormalPassDrawsNormalMapsWithEncodedRotation) {
    Bitmap* normals = tv::create_bitmap(10, 20);
    Bitmap* pass = tv::create_render_target(32, 32);
    ASSERT_TRUE(normals && pass);
    ASSERT_TRUE(tv::begin_normal_pass(pass));
    tv::draw_sprite(sprite, 0, 0);  // no normal map: nothing
    EXPECT_TRUE(submitted().empty());

    tv::set_normal_map(sprite, normals);
    // In the pass the normal map replaces the sprite's texture and the vertex colour carries the
    // orientation. Red and green hold a direction as (value + 1) / 2: unturned is (1, 0), stored
    // as 1 and 0.5, and a 90 degree turn is (0, 1), stored as 0.5 and 1. Alpha is -1, which no
    // ordinary colour can give.
    tv::draw_sprite(sprite, 0, 0);
    Submission s = only();
    EXPECT_EQ(s.texture, normals->texture);
    EXPECT_FLOAT_EQ(s.vertices[0].r, 1.0f);
    EXPECT_FLOAT_EQ(s.vertices[0].g, 0.5f);
    EXPECT_FLOAT_EQ(s.vertices[0].b, 1.0f);
    EXPECT_FLOAT_EQ(s.vertices[0].a, -1.0f);

    tv::draw_sprite_h_flip(sprite, 0, 0);
    s = only();
    EXPECT_FLOAT_EQ(s.vertices[0].r, 0.0f);
    EXPECT_FLOAT_EQ(s.vertices[0].b, 0.0f);

    tv::SpriteInstance turned;
    turned.angle = 90;
    tv::draw_sprite_batch(sprite, {turned});
    s = only();
    EXPECT_NEAR(s.vertices[0].r, 0.5f, 1e-6f);
    EXPECT_NEAR(s.vertices[0].g, 1.0f, 1e-6f);

    struct Row {
        bool h, v, d;
        float r, g, b;
    };
    // Blue records mirroring: it is 1 when an even number of the three flags is set and 0 when it
    // is odd. Two flips together make a plain turn, so h with v keeps blue at 1 and only reverses
    // red.
    const Row table[] = {{0, 0, 0, 1, 0.5f, 1}, {0, 0, 1, 0.5f, 1, 0}, {0, 1, 0, 1, 0.5f, 0},
                         {0, 1, 1, 0.5f, 0, 1}, {1, 0, 0, 0, 0.5f, 0}, {1, 0, 1, 0.5f, 1, 1},
                         {1, 1, 0, 0, 0.5f, 1}, {1, 1, 1, 0.5f, 0, 0}};
    for (const Row& row : table) {
        SCOPED_TRACE(testing::Message() << row.h << row.v << row.d);
        // The tint is passed to show that it is ignored here, as the encoded orientation needs the
        // vertex colour for itself.
        tv::draw_sprite_region_flipped(sprite, 0, 0, 10, 20, 0, 0, 10, 20, row.h, row.v, row.d,
                                       Colour(9, 9, 9, 9));
        s = only();
        for (const Vertex2D& v : s.vertices) {
            EXPECT_EQ(v.r, row.r);
            EXPECT_EQ(v.g, row.g);
            EXPECT_EQ(v.b, row.b);
            EXPECT_EQ(v.a, -1.0f);
        }
    }
    tv::end_normal_pass();

    // Outside the pass the tint applies.
    tv::draw_sprite_region_flipped(sprite, 0, 0, 10, 20, 0, 0, 10, 20, true, false, false,
                                   Colour(255, 0, 0, 255));
    s = only();
    EXPECT_EQ(s.texture, sprite->texture);
    EXPECT_FLOAT_EQ(s.vertices[0].g, 0.0f);
    // The sprite lives on until TearDown, so its link to the normal map is dropped before that
    // bitmap is destroyed.
    tv::set_normal_map(sprite, nullptr);
    tv::destroy_bitmap(normals);
    tv::destroy_bitmap(pass);
}

TEST_F(Sprites, FailedUploadDrawsNothing) {
    Bitmap* fresh = tv::create_bitmap(4, 4);
    // The failure is set after create_bitmap, so it is the draw's own upload that meets it. It
    // stays set for both draws, and the second must also give up without submitting.
    renderer->fail.insert("create_texture");
    tv::draw_sprite(fresh, 0, 0);
    tv::rectfill(tv::screen, 0, 0, 4, 4, fresh);
    EXPECT_TRUE(submitted().empty());
    renderer->fail.clear();
    tv::destroy_bitmap(fresh);
}

TEST_F(Sprites, SoftwareCursorDrawsAtTheMouseMinusTheHotSpot) {
    EXPECT_EQ(tv::detail::mouse_bitmap(), nullptr);
    tv::detail::draw_mouse_cursor();
    EXPECT_TRUE(submitted().empty());

    tv::set_mouse_bitmap(sprite, 3, 4);
    EXPECT_EQ(tv::detail::mouse_bitmap(), sprite);
    tv::detail::draw_mouse_cursor();
    const Submission s = only();
    ASSERT_EQ(s.vertices.size(), 4u);
    // The hot spot (3, 4) is the point of the bitmap that sits on the mouse, so the corner is
    // drawn that far up and to the left.
    EXPECT_FLOAT_EQ(s.vertices[0].x, float(tv::mouse_x() - 3));
    EXPECT_FLOAT_EQ(s.vertices[0].y, float(tv::mouse_y() - 4));
    EXPECT_FLOAT_EQ(s.vertices[2].x - s.vertices[0].x, 10.0f);

    tv::show_video_bitmap();  // the display draws it before presenting
    EXPECT_EQ(submitted().size(), 1u);

    tv::set_mouse_bitmap(tv::screen, 0, 0);  // never drawn
    tv::detail::draw_mouse_cursor();
    EXPECT_TRUE(submitted().empty());
    // The cursor is kept outside the fixture, so it is cleared here and the next test starts
    // without one.
    tv::set_mouse_bitmap(nullptr, 0, 0);
}

TEST_F(Sprites, DestroyingTheCursorBitmapClearsTheCursor) {
    Bitmap* cursor = tv::create_bitmap(8, 8);
    tv::set_mouse_bitmap(cursor, 0, 0);
    // The cursor must be dropped as part of the destruction, or the next cursor draw would use a
    // freed bitmap.
    tv::destroy_bitmap(cursor);
    EXPECT_EQ(tv::detail::mouse_bitmap(), nullptr);
    tv::detail::draw_mouse_cursor();
    EXPECT_TRUE(submitted().empty());
}
