// batch_gpu_test.cpp: the 2D batch on real pixels: primitives, textures, blend modes and clip
// rectangles, on every backend.
#include "support/gpu_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using tv::BlendMode;
using tv::Colour;
using tv::detail::ClipRect2D;
using tv::detail::PrimitiveType;
using tv::detail::Vertex2D;
using tv::test::gpu_height;
using tv::test::gpu_width;
using tv::test::Image;
using tv::test::images_match;

class Batch : public tv::test::GpuTest {
protected:
    static Vertex2D vertex(float x, float y, Colour c, float u = 0, float v = 0) {
        return Vertex2D{x, y, u, v, c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f};
    }
    // Rows of 1x1 quads, `per_row` wide, from row `first_row`, each row in the colour `row_colour`
    // gives it.
    template <typename RowColour>
    static std::vector<Vertex2D> pixel_rows(int first_row, int rows, int per_row,
                                            RowColour row_colour) {
        std::vector<Vertex2D> v;
        v.reserve(static_cast<size_t>(rows) * per_row * 6);
        for (int r = 0; r < rows; ++r)
            for (int x = 0; x < per_row; ++x) {
                Vertex2D q[6];
                quad_vertices(static_cast<float>(x), static_cast<float>(first_row + r), 1, 1,
                              row_colour(r), q);
                v.insert(v.end(), q, q + 6);
            }
        return v;
    }
};

// What 8-bit blending gives for one channel: source and destination times their factors,
// clamped, rounded to the nearest step.
struct BlendFactors {
    enum Factor { One, SrcAlpha, OneMinusSrcAlpha, DstColour, OneMinusSrcColour };
    Factor source, destination;
};

float factor(BlendFactors::Factor f, float src, float src_alpha, float dst) {
    switch (f) {
    case BlendFactors::One:
        return 1.0f;
    case BlendFactors::SrcAlpha:
        return src_alpha;
    case BlendFactors::OneMinusSrcAlpha:
        return 1.0f - src_alpha;
    case BlendFactors::DstColour:
        return dst;
    case BlendFactors::OneMinusSrcColour:
        return 1.0f - src;
    }
    return 0.0f;
}

Colour blend(Colour src, Colour dst, BlendFactors f) {
    const float s[4] = {src.r / 255.0f, src.g / 255.0f, src.b / 255.0f, src.a / 255.0f};
    const float d[4] = {dst.r / 255.0f, dst.g / 255.0f, dst.b / 255.0f, dst.a / 255.0f};
    uint8_t out[4];
    for (int i = 0; i < 4; ++i) {
        const float v = s[i] * factor(f.source, s[i], s[3], d[i]) +
                        d[i] * factor(f.destination, s[i], s[3], d[i]);
        out[i] = static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
    }
    return Colour(out[0], out[1], out[2], out[3]);
}

// Triangles, lines and points alike: every primitive follows the mode and, in the alpha mode,
// the premultiplied switch; a mode past the last is the alpha mode.
TEST_F(Batch, EveryBlendModeAgainstAKnownBackground) {
    struct Case {
        const char* name;
        BlendMode mode;
        bool premultiplied;
        BlendFactors factors;
    };
    using F = BlendFactors;
    const Case cases[] = {
        {"alpha", BlendMode::Alpha, false, {F::SrcAlpha, F::OneMinusSrcAlpha}},
        {"alpha premultiplied", BlendMode::Alpha, true, {F::One, F::OneMinusSrcAlpha}},
        {"additive", BlendMode::Additive, false, {F::One, F::One}},
        {"multiply", BlendMode::Multiply, false, {F::DstColour, F::OneMinusSrcAlpha}},
        {"screen", BlendMode::Screen, false, {F::One, F::OneMinusSrcColour}},
        {"premultiplied", BlendMode::Premultiplied, false, {F::One, F::OneMinusSrcAlpha}},
        {"unknown value", static_cast<BlendMode>(42), false, {F::SrcAlpha, F::OneMinusSrcAlpha}},
        {"unknown value premultiplied",
         static_cast<BlendMode>(42),
         true,
         {F::One, F::OneMinusSrcAlpha}},
    };
    const Colour background(60, 120, 200, 255);
    const Colour source(200, 100, 40, 128);
    // Drawn into a target with an alpha channel, so the alpha result is checked too.
    uint32_t texture = 0, framebuffer = 0;
    ASSERT_TRUE(renderer().create_render_target(32, 32, texture, framebuffer));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        ASSERT_TRUE(renderer().begin_render_target(framebuffer, 32, 32, error));
        ASSERT_TRUE(renderer().clear_frame(background.r / 255.0f, background.g / 255.0f,
                                           background.b / 255.0f, 1.0f));
        renderer().set_blend_mode(c.mode);
        renderer().set_premultiplied_alpha(c.premultiplied);
        ASSERT_TRUE(renderer().begin_2d(32, 32));
        fill_rect(8, 8, 16, 16, source);
        Colour blended = blend(source, background, c.factors);
        // The alpha channel is composited as coverage in every mode (the additive one adds it).
        blended.a = blend(source, background,
                          {F::One, c.mode == BlendMode::Additive ? F::One : F::OneMinusSrcAlpha})
                        .a;
        Image expected(32, 32, background);
        expected.fill(8, 8, 16, 16, blended);
        // Read once the target is no longer drawn to (Direct3D 12 reads no active target).
        ASSERT_TRUE(renderer().end_render_target(error));
        // One step: drivers may round a blended 8-bit value either way.
        EXPECT_TRUE(images_match(read_target(framebuffer, 32, 32), expected, c.name, 1));

        // A line and a point blend as the triangles did (pixels well inside each, so that no
        // rasterisation rule decides them).
        ASSERT_TRUE(renderer().begin_render_target(framebuffer, 32, 32, error));
        ASSERT_TRUE(renderer().clear_frame(background.r / 255.0f, background.g / 255.0f,
                                           background.b / 255.0f, 1.0f));
        ASSERT_TRUE(renderer().begin_2d(32, 32));
        const Vertex2D line[2] = {vertex(4, 4.5f, source), vertex(28, 4.5f, source)};
        renderer().submit_2d(PrimitiveType::Lines, line, 2, 0);
        const Vertex2D point[1] = {vertex(16.5f, 28.5f, source)};
        renderer().submit_2d(PrimitiveType::Points, point, 1, 0);
        ASSERT_TRUE(renderer().end_render_target(error));
        const Image thin = read_target(framebuffer, 32, 32);
        const Image want(1, 1, blended);
        EXPECT_TRUE(images_match(Image(1, 1, thin.at(16, 4)), want, "line", 1));
        EXPECT_TRUE(images_match(Image(1, 1, thin.at(16, 28)), want, "point", 1));
        renderer().set_premultiplied_alpha(false);
        renderer().set_blend_mode(BlendMode::Alpha);
    }
    renderer().destroy_render_target(texture, framebuffer);
}

TEST_F(Batch, BlendChangesApplyOnlyToLaterSubmissions) {
    // The pending quad keeps the blend mode it was submitted under.
    const Colour source(200, 100, 40, 128);
    renderer().clear_frame(0, 0, 0, 1);
    fill_rect(0, 0, 10, 10, source);
    renderer().set_blend_mode(BlendMode::Additive);
    ASSERT_TRUE(renderer().begin_2d(gpu_width, gpu_height));
    fill_rect(20, 0, 10, 10, source);
    renderer().set_blend_mode(BlendMode::Alpha);
    Image expected(gpu_width, gpu_height, Colour(0, 0, 0));
    expected.fill(0, 0, 10, 10, Colour(100, 50, 20));
    expected.fill(20, 0, 10, 10, Colour(200, 100, 40));
    EXPECT_TRUE(images_match(read_screen(), expected, "blends", 1, false));
}

TEST_F(Batch, ClipRectanglesCutDrawingInLogicalPixels) {
    struct Case {
        const char* name;
        int logical_w, logical_h;
        ClipRect2D clip;
        int x, y, w, h;  // the window pixels left drawn
    };
    const Case cases[] = {
        {"whole logical screen", gpu_width, gpu_height, {true, 10, 20, 100, 50}, 10, 20, 100, 50},
        {"half-size logical screen",
         gpu_width / 2,
         gpu_height / 2,
         {true, 10, 20, 100, 50},
         20,
         40,
         200,
         100},
        {"twice-size logical screen",
         gpu_width * 2,
         gpu_height * 2,
         {true, 10, 20, 100, 50},
         5,
         10,
         50,
         25},
        {"wider than the window", gpu_width, gpu_height, {true, 900, 5, 500, 10}, 900, 5, 60, 10},
        {"left of the window", gpu_width, gpu_height, {true, -300, 5, 100, 10}, 0, 0, 0, 0},
        {"partly above", gpu_width, gpu_height, {true, 5, -5, 10, 10}, 5, 0, 10, 5},
        {"off", gpu_width, gpu_height, {false, 10, 10, 10, 10}, 0, 0, gpu_width, gpu_height},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        renderer().clear_frame(0, 0, 0, 1);
        ASSERT_TRUE(renderer().begin_2d(c.logical_w, c.logical_h));
        renderer().set_clip_rect_2d(c.clip);
        fill_rect(-10, -10, c.logical_w + 20.0f, c.logical_h + 20.0f, Colour(255, 255, 0));
        renderer().flush_2d();
        renderer().set_clip_rect_2d(ClipRect2D{});
        Image expected(gpu_width, gpu_height, Colour(0, 0, 0));
        expected.fill(c.x, c.y, c.w, c.h, Colour(255, 255, 0));
        EXPECT_TRUE(images_match(read_screen(), expected, c.name));
    }
}

TEST_F(Batch, ChangingTheClipDrawsPendingWorkWithTheOldOne) {
    renderer().set_clip_rect_2d(ClipRect2D{true, 0, 0, 10, 10});
    fill_rect(0, 0, 40, 40, Colour(255, 0, 0));
    renderer().set_clip_rect_2d(ClipRect2D{true, 20, 20, 10, 10});
    fill_rect(0, 0, 40, 40, Colour(0, 255, 0));
    renderer().set_clip_rect_2d(ClipRect2D{});
    Image expected(gpu_width, gpu_height, Colour(0, 0, 0));
    expected.fill(0, 0, 10, 10, Colour(255, 0, 0));
    expected.fill(20, 20, 10, 10, Colour(0, 255, 0));
    EXPECT_TRUE(images_match(read_screen(), expected, "clips"));
}

TEST_F(Batch, FansLoopsLinesAndPointsDecompose) {
    const Colour white(255, 255, 255);
    // A fan of five vertices from a corner: three triangles filling the square (10..50)^2.
    const Vertex2D fan[5] = {vertex(10, 10, white), vertex(50, 10, white), vertex(50, 30, white),
                             vertex(50, 50, white), vertex(10, 50, white)};
    renderer().submit_2d(PrimitiveType::TriangleFan, fan, 5, 0);
    // Fans of fewer than three and loops of fewer than two vertices draw nothing.
    renderer().submit_2d(PrimitiveType::TriangleFan, fan, 2, 0);
    // A loop of three: three lines along the edges of a triangle, through pixel centres.
    const Vertex2D loop[3] = {vertex(100.5f, 100.5f, white), vertex(140.5f, 100.5f, white),
                              vertex(100.5f, 140.5f, white)};
    renderer().submit_2d(PrimitiveType::LineLoop, loop, 3, 0);
    renderer().submit_2d(PrimitiveType::LineLoop, loop, 1, 0);
    const Vertex2D line[2] = {vertex(200, 200.5f, white), vertex(240, 200.5f, white)};
    renderer().submit_2d(PrimitiveType::Lines, line, 2, 0);
    const Vertex2D points[2] = {vertex(300.5f, 300.5f, white), vertex(310.5f, 302.5f, white)};
    renderer().submit_2d(PrimitiveType::Points, points, 2, 0);
    // Nothing for a null pointer or a count below 1.
    renderer().submit_2d(PrimitiveType::Triangles, nullptr, 3, 0);
    renderer().submit_2d(PrimitiveType::Triangles, fan, 0, 0);

    const Image screen = read_screen();
    Image expected(gpu_width, gpu_height, Colour(0, 0, 0));
    expected.fill(10, 10, 40, 40, white);
    for (int x = 200; x < 240; ++x) expected.set(x, 200, white);
    expected.set(300, 300, white);
    expected.set(310, 302, white);
    // The loop's edges: the top row and the left column are exact; the diagonal is checked
    // only where it must be lit.
    for (int x = 101; x < 140; ++x) expected.set(x, 100, white);
    for (int y = 101; y < 140; ++y) expected.set(100, y, white);
    Image masked = screen;
    masked.fill(95, 95, 50, 50, Colour(0, 0, 0));
    Image expected_masked = expected;
    expected_masked.fill(95, 95, 50, 50, Colour(0, 0, 0));
    EXPECT_TRUE(images_match(masked, expected_masked, "fan, line and points"));
    EXPECT_EQ(screen.at(120, 100), white);
    EXPECT_EQ(screen.at(100, 120), white);
    EXPECT_EQ(screen.at(120, 120), white) << "the closing edge of the loop";
    EXPECT_EQ(screen.at(110, 110), Colour(0, 0, 0)) << "a loop is not filled";
}

TEST_F(Batch, ColoursBlendAcrossAPrimitiveAndStayWithTheirOwnPrimitive) {
    const Colour red(255, 0, 0), blue(0, 0, 255), green(0, 255, 0), yellow(255, 255, 0);
    // Two triangles of one submission, each in a colour of its own, exact to the diagonal.
    const Vertex2D own[6] = {vertex(200, 10, green),   vertex(300, 10, green),
                             vertex(200, 110, green),  vertex(300, 10, yellow),
                             vertex(300, 110, yellow), vertex(200, 110, yellow)};
    renderer().submit_2d(PrimitiveType::Triangles, own, 6, 0);
    // Then, in the same batch, a fan from red on the left to blue on the right.
    const Vertex2D ramp[4] = {vertex(10, 10, red), vertex(110, 10, blue), vertex(110, 110, blue),
                              vertex(10, 110, red)};
    renderer().submit_2d(PrimitiveType::TriangleFan, ramp, 4, 0);
    // And a later batch of one colour again, on another texture.
    tv::detail::TextureDesc desc;
    desc.width = desc.height = 1;
    uint32_t texture = 0;
    ASSERT_TRUE(renderer().create_texture(desc, texture));
    const uint8_t white[4] = {255, 255, 255, 255};
    ASSERT_TRUE(renderer().upload_texture(texture, 1, 1, white));
    fill_rect(400, 10, 20, 20, green, texture);

    const Image screen = read_screen();
    renderer().destroy_texture(texture);
    EXPECT_EQ(screen.at(210, 20), green);
    EXPECT_EQ(screen.at(290, 100), yellow);
    EXPECT_EQ(screen.at(410, 20), green);
    // Pixel centres at x + 0.5 lie (x + 0.5 - 10) / 100 of the way from red to blue; within 2
    // steps, for the rasteriser's rounding of the interpolated value to 8 bits.
    for (const int x : {10, 35, 60, 85, 109}) {
        SCOPED_TRACE(x);
        const float t = (static_cast<float>(x) + 0.5f - 10.0f) / 100.0f;
        const Colour c = screen.at(x, 60);
        EXPECT_NEAR(c.r, 255.0f * (1.0f - t), 2.0f);
        EXPECT_EQ(c.g, 0);
        EXPECT_NEAR(c.b, 255.0f * t, 2.0f);
    }
}

TEST_F(Batch, TexturedQuadsSampleTheirOwnTexture) {
    // 2x2 texels, nearest, drawn at 4x: each texel becomes a 4x4 block.
    const uint8_t texels[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128};
    tv::detail::TextureDesc desc;
    desc.width = 2;
    desc.height = 2;
    uint32_t a = 0, b = 0;
    ASSERT_TRUE(renderer().create_texture(desc, a));
    ASSERT_TRUE(renderer().upload_texture(a, 2, 2, texels));
    const uint8_t grey[16] = {90, 90, 90, 255, 90, 90, 90, 255, 90, 90, 90, 255, 90, 90, 90, 255};
    ASSERT_TRUE(renderer().create_texture(desc, b));
    ASSERT_TRUE(renderer().upload_texture(b, 2, 2, grey));

    fill_rect(0, 0, 8, 8, Colour(255, 255, 255), a);
    fill_rect(16, 0, 8, 8, Colour(255, 255, 255), b);
    // The vertex colour tints the texel.
    fill_rect(32, 0, 8, 8, Colour(255, 0, 255), a);
    Image expected(gpu_width, gpu_height, Colour(0, 0, 0));
    expected.fill(0, 0, 4, 4, Colour(255, 0, 0));
    expected.fill(4, 0, 4, 4, Colour(0, 255, 0));
    expected.fill(0, 4, 4, 4, Colour(0, 0, 255));
    expected.fill(4, 4, 4, 4, Colour(128, 128, 128));  // half-transparent white over black
    expected.fill(16, 0, 8, 8, Colour(90, 90, 90));
    expected.fill(32, 0, 4, 4, Colour(255, 0, 0));
    expected.fill(36, 0, 4, 4, Colour(0, 0, 0));
    expected.fill(32, 4, 4, 4, Colour(0, 0, 255));
    expected.fill(36, 4, 4, 4, Colour(128, 0, 128));
    EXPECT_TRUE(images_match(read_screen(), expected, "textured", 1, false));
    renderer().destroy_texture(a);
    renderer().destroy_texture(b);
}

TEST_F(Batch, DestroyingTheBatchTextureDrawsTheBatchFirst) {
    tv::detail::TextureDesc desc;
    desc.width = 1;
    desc.height = 1;
    uint32_t texture = 0;
    ASSERT_TRUE(renderer().create_texture(desc, texture));
    const uint8_t green[4] = {0, 255, 0, 255};
    ASSERT_TRUE(renderer().upload_texture(texture, 1, 1, green));
    fill_rect(0, 0, 10, 10, Colour(255, 255, 255), texture);
    renderer().destroy_texture(texture);
    Image expected(gpu_width, gpu_height, Colour(0, 0, 0));
    expected.fill(0, 0, 10, 10, Colour(0, 255, 0));
    EXPECT_TRUE(images_match(read_screen(), expected, "drawn before deletion"));
}

TEST_F(Batch, OneSubmissionLargerThanABatchIsDrawnWhole) {
    // 11667 quads of 1x1 pixel (70002 vertices) in rows of 500.
    std::vector<Vertex2D> v;
    const int quads = 11667;
    v.reserve(static_cast<size_t>(quads) * 6);
    for (int i = 0; i < quads; ++i) {
        Vertex2D q[6];
        quad_vertices(static_cast<float>(i % 500), static_cast<float>(i / 500), 1, 1,
                      Colour(255, 0, 0), q);
        v.insert(v.end(), q, q + 6);
    }
    renderer().submit_2d(PrimitiveType::Triangles, v.data(), static_cast<int>(v.size()), 0);
    const Image screen = read_screen();
    EXPECT_EQ(screen.at(0, 0), Colour(255, 0, 0));
    EXPECT_EQ(screen.at((quads - 1) % 500, (quads - 1) / 500), Colour(255, 0, 0));
    EXPECT_EQ(screen.at(quads % 500, quads / 500), Colour(0, 0, 0));
}

// Many batches in one frame run through the whole vertex store more than once, and one
// submission larger than the store replaces it: every draw keeps its own vertices.
TEST_F(Batch, BatchesPastTheEndOfTheVertexStoreKeepTheirVertices) {
    auto pass_colour = [](int pass) {
        return [pass](int row) {
            return Colour(static_cast<uint8_t>(row * 12), static_cast<uint8_t>(pass * 40),
                          static_cast<uint8_t>(255 - row * 12));
        };
    };
    // 8 passes of 20 rows, one submission a row: 480000 vertices, past the store twice.
    for (int pass = 0; pass < 8; ++pass) {
        const std::vector<Vertex2D> v = pixel_rows(0, 20, 500, pass_colour(pass));
        for (int row = 0; row < 20; ++row)
            renderer().submit_2d(PrimitiveType::Triangles, v.data() + row * 500 * 6, 500 * 6, 0);
        // A change of primitive kind ends each pass's batch.
        const Vertex2D dot = vertex(900.5f, 700.5f, Colour(255, 255, 255));
        renderer().submit_2d(PrimitiveType::Points, &dot, 1, 0);
    }
    // 50000 quads in one submission, then a small batch after it.
    const std::vector<Vertex2D> big =
        pixel_rows(100, 100, 500, [](int) { return Colour(0, 255, 0); });
    renderer().submit_2d(PrimitiveType::Triangles, big.data(), static_cast<int>(big.size()), 0);
    const std::vector<Vertex2D> after =
        pixel_rows(300, 1, 10, [](int) { return Colour(255, 0, 255); });
    renderer().submit_2d(PrimitiveType::Triangles, after.data(), static_cast<int>(after.size()), 0);

    const Image screen = read_screen();
    for (int row = 0; row < 20; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(screen.at(0, row), pass_colour(7)(row));
        EXPECT_EQ(screen.at(499, row), pass_colour(7)(row));
    }
    EXPECT_EQ(screen.at(0, 100), Colour(0, 255, 0));
    EXPECT_EQ(screen.at(499, 199), Colour(0, 255, 0));
    EXPECT_EQ(screen.at(9, 300), Colour(255, 0, 255));
    EXPECT_EQ(screen.at(10, 300), Colour(0, 0, 0));
}

}  // namespace
