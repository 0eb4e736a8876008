// shapes_test.cpp: what the shape primitives submit for the screen and the bound target,
// against the recording renderer's log.
#include "core/draw.h"
#include "core/resource_internal.h"
#include "draw_fixture.h"

#include <cmath>

namespace {
using tv::Colour;
using tv::detail::PrimitiveType;
using tv::detail::Vertex2D;
using tv::test::Submission;

// Draws shapes through the recording renderer and compares the submitted primitive types,
// vertices, colours and textures with values worked out by hand. The checks count on submitted()
// returning just what was drawn since it was last read, so one draw is read before the next is
// judged. Thin outlines are read through outline(), which expects a loop and its stubs, and single
// submissions through only(). Calls that must draw nothing are made together and followed by one
// check that the log is empty.
class Shapes : public tv::test::DrawFixture {
protected:
    // The one submission a call made.
    Submission only() {
        // The count is checked with EXPECT because ASSERT cannot be used in a function that
        // returns a value. On a wrong count the caller still gets a Submission, empty if nothing
        // was drawn, so callers assert the vertex count before indexing.
        std::vector<Submission> s = submitted();
        EXPECT_EQ(s.size(), 1u);
        return s.empty() ? Submission{} : s[0];
    }
    // A thin outline: its line loop, then one level stub per corner that lights the corner's
    // own pixel (two vertices each, as lines).
    Submission outline() {
        std::vector<Submission> s = submitted();
        EXPECT_EQ(s.size(), 2u);
        if (s.size() != 2) return Submission{};
        EXPECT_EQ(s[0].type, PrimitiveType::LineLoop);
        EXPECT_EQ(s[1].type, PrimitiveType::Lines);
        EXPECT_EQ(s[1].vertices.size(), 2 * s[0].vertices.size());
        // A wrong vertex count above only records a failure, so the loop bounds itself by both
        // lists. Corner i owns stub vertices 2i and 2i + 1: a corner at x 10.5 has its stub from
        // 10.5 to 11.25 on the same y.
        for (size_t i = 0; i < s[0].vertices.size() && 2 * i + 1 < s[1].vertices.size(); ++i) {
            EXPECT_FLOAT_EQ(s[1].vertices[2 * i].x, s[0].vertices[i].x);
            EXPECT_FLOAT_EQ(s[1].vertices[2 * i + 1].x, s[0].vertices[i].x + 0.75f);
            EXPECT_FLOAT_EQ(s[1].vertices[2 * i + 1].y, s[0].vertices[i].y);
        }
        return s[0];
    }
};

float distance(const Vertex2D& v, float x, float y) { return std::hypot(v.x - x, v.y - y); }

// EXPECT_FLOAT_EQ allows only a few units in the last place, so this suits corners reached by
// plain sums. Points that come from sines and cosines are compared with EXPECT_NEAR instead.
void expect_corner(const Vertex2D& v, float x, float y) {
    EXPECT_FLOAT_EQ(v.x, x);
    EXPECT_FLOAT_EQ(v.y, y);
}
}  // namespace

// The segment count is twice the radius, held between 16 and 256: radius 5 would give 10 and is
// raised to 16, radius 200 would give 400 and is cut to 256. Once half the thickness reaches the
// radius the hole is gone and a fan is drawn: 10 + 15 gives radius 25, so 50 segments, plus the
// centre and a closing vertex, make 52. The ring keeps the count of its nominal radius, 2 * 20 =
// 40, while its outer rim lies at 20 + 2 = 22.
TEST_F(Shapes, CircleSegmentsAndPrimitive) {
    struct Case {
        const char* name;
        float radius, thickness;
        PrimitiveType type;
        size_t vertices;
        float rim;  // radius of the rim vertices
    };
    const Case cases[] = {
        {"radius 5 thin is a loop of 16", 5, 1, PrimitiveType::LineLoop, 16, 5},
        {"radius 100 gives 200", 100, 1, PrimitiveType::LineLoop, 200, 100},
        {"radius 200 is capped at 256", 200, 1, PrimitiveType::LineLoop, 256, 200},
        {"radius 10 thickness 30 is a fan of 52 at radius 25", 10, 30, PrimitiveType::TriangleFan,
         52, 25},
        {"radius 20 thickness 4 is a ring of 6 per segment", 20, 4, PrimitiveType::Triangles,
         6 * 40, 22},
        {"radius 1e30 is still capped", 1e30f, 1, PrimitiveType::LineLoop, 256, 1e30f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tv::circle(tv::screen, 100, 80, c.radius, Colour(255, 0, 0), c.thickness);
        // Only the thin cases add a second submission of corner stubs; a fan or a ring comes
        // alone, so the expected type picks the reader.
        const Submission s = c.type == PrimitiveType::LineLoop ? outline() : only();
        EXPECT_EQ(s.type, c.type);
        ASSERT_EQ(s.vertices.size(), c.vertices);
        EXPECT_EQ(s.texture, 0u);
        EXPECT_FALSE(s.premultiplied);
        // A fan's vertex 0 is the centre of the circle, so its rim starts at vertex 1.
        const Vertex2D& rim = s.type == PrimitiveType::TriangleFan ? s.vertices[1] : s.vertices[0];
        // A thin outline runs through pixel centres, half a pixel on from the given centre.
        const float centring = s.type == PrimitiveType::LineLoop ? 0.5f : 0.0f;
        // The tolerance grows with the radius, because at 1e30 the spacing between neighbouring
        // floats is far larger than any fixed small tolerance.
        EXPECT_NEAR(distance(rim, 100 + centring, 80 + centring), c.rim, c.rim * 1e-5f);
    }
}

TEST_F(Shapes, FilledCircleFanStartsAtTheCentreAndClosesItsRim) {
    tv::circlefill(tv::screen, 50, 60, 30, Colour(0, 255, 0));
    const Submission s = only();
    ASSERT_EQ(s.type, PrimitiveType::TriangleFan);
    // Radius 30 gives 60 segments: one centre, 60 rim vertices and a repeat of the first to close
    // the fan.
    ASSERT_EQ(s.vertices.size(), 62u);
    expect_corner(s.vertices[0], 50, 60);
    EXPECT_FLOAT_EQ(s.vertices[0].u, 0.5f);
    // The last rim vertex must meet the first or the fan shows a gap. The y check is looser,
    // leaving room for rounding in the angle after a full turn.
    EXPECT_FLOAT_EQ(s.vertices[1].x, s.vertices.back().x);
    EXPECT_NEAR(s.vertices[1].y, s.vertices.back().y, 1e-4f);
    // A negative radius and a null destination are both refused without a submission.
    tv::circle(tv::screen, 50, 60, -1, Colour(0, 255, 0));
    tv::circlefill(nullptr, 50, 60, 3, Colour(0, 255, 0));
    EXPECT_TRUE(submitted().empty());
}

TEST_F(Shapes, ThickRectangleIsOneFillOrFourBands) {
    // Opposite bands meet when the thickness reaches half the shorter side, here 15 / 2 = 7.5, so
    // separate bands would overlap.
    tv::rect(tv::screen, 0, 0, 15, 100, Colour(1, 2, 3), 10);  // 10 >= 7.5: one fill
    Submission s = only();
    EXPECT_EQ(s.type, PrimitiveType::TriangleFan);
    ASSERT_EQ(s.vertices.size(), 4u);
    expect_corner(s.vertices[0], 0, 0);
    expect_corner(s.vertices[2], 15, 100);

    // At 40 by 100 the limit is 20, so thickness 10 leaves a hole. The top and bottom bands take
    // the full width and the side bands run only from y 10 to 90, so no corner pixel is covered
    // twice, which would show with a translucent colour.
    tv::rect(tv::screen, 40, 100, 0, 0, Colour(1, 2, 3), 10);  // corners are ordered first
    const std::vector<Submission> bands = submitted();
    ASSERT_EQ(bands.size(), 4u);
    const float expected[4][4] = {
        {0, 0, 40, 10}, {0, 90, 40, 100}, {0, 10, 10, 90}, {30, 10, 40, 90}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bands[i].type, PrimitiveType::TriangleFan);
        ASSERT_EQ(bands[i].vertices.size(), 4u);
        // Vertices 0 and 2 are opposite corners of the quad, enough to fix an upright rectangle.
        expect_corner(bands[i].vertices[0], expected[i][0], expected[i][1]);
        expect_corner(bands[i].vertices[2], expected[i][2], expected[i][3]);
    }

    tv::rect(tv::screen, 1, 2, 30, 40, Colour(1, 2, 3), 1);
    s = outline();
    EXPECT_EQ(s.type, PrimitiveType::LineLoop);
    EXPECT_EQ(s.vertices.size(), 4u);
}

TEST_F(Shapes, ZeroLengthThickLineIsADiscAndThinOneALine) {
    // A line of no length has no direction to widen across, so a disc of half the thickness stands
    // in for the band. Its 18 vertices are the centre, 16 rim vertices and the closing one.
    tv::line(tv::screen, 30, 40, 30, 40, Colour(9, 9, 9), 4);
    Submission s = only();
    EXPECT_EQ(s.type, PrimitiveType::TriangleFan);
    ASSERT_EQ(s.vertices.size(), 18u);  // radius 2: the minimum of 16 segments
    expect_corner(s.vertices[0], 30, 40);
    EXPECT_NEAR(distance(s.vertices[1], 30, 40), 2.0f, 1e-5f);

    // Thin: the line between pixel centres, and a level stub at each end that lights its pixel.
    tv::line(tv::screen, 30, 40, 30, 40, Colour(9, 9, 9), 1);
    // The line and its stubs are all of type Lines and share one submission, unlike an outline,
    // whose loop needs one of its own. Two vertices for the line and two for each stub make 6.
    s = only();
    EXPECT_EQ(s.type, PrimitiveType::Lines);
    ASSERT_EQ(s.vertices.size(), 6u);
    expect_corner(s.vertices[0], 30.5f, 40.5f);
    expect_corner(s.vertices[1], 30.5f, 40.5f);
}

TEST_F(Shapes, ThinLinesRunBetweenPixelCentresWithAStubAtEachEnd) {
    struct Case {
        const char* name;
        float x1, y1, x2, y2;
    } cases[] = {
        {"rightwards", 2, 5, 8, 5},
        {"leftwards", 8, 5, 2, 7},
        {"downwards", 4, 1, 6, 9},
        {"upwards", 4, 9, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tv::line(tv::screen, c.x1, c.y1, c.x2, c.y2, Colour(9, 9, 9), 1);
        const Submission s = only();
        ASSERT_EQ(s.vertices.size(), 6u);
        expect_corner(s.vertices[0], c.x1 + 0.5f, c.y1 + 0.5f);
        expect_corner(s.vertices[1], c.x2 + 0.5f, c.y2 + 0.5f);
        // The stubs run level from each end's centre to inside the next pixel.
        expect_corner(s.vertices[2], c.x1 + 0.5f, c.y1 + 0.5f);
        // The stub runs to the right whichever way the line goes: an end at x 8 gives a stub from
        // 8.5 to 9.25, also in the leftwards case.
        expect_corner(s.vertices[3], c.x1 + 1.25f, c.y1 + 0.5f);
        expect_corner(s.vertices[4], c.x2 + 0.5f, c.y2 + 0.5f);
        expect_corner(s.vertices[5], c.x2 + 1.25f, c.y2 + 0.5f);
    }
    // Outlines close on themselves through centred corners, each with its stub.
    tv::rect(tv::screen, 10, 10, 20, 20, Colour(9, 9, 9), 1);
    const Submission r = outline();
    ASSERT_EQ(r.vertices.size(), 4u);
    expect_corner(r.vertices[0], 10.5f, 10.5f);
    expect_corner(r.vertices[2], 20.5f, 20.5f);
    tv::rectfill(tv::screen, 10, 10, 20, 20, Colour(9, 9, 9));
    expect_corner(only().vertices[2], 20, 20);  // filled shapes cover pixel areas as before
}

TEST_F(Shapes, ThickLineIsASquareEndedBand) {
    // Half the thickness goes to either side of the line, so y runs from -2 to 2. The ends stay at
    // x 0 and 10, and there is no half-pixel shift as there is for thin lines.
    tv::line(tv::screen, 0, 0, 10, 0, Colour(9, 9, 9), 4);
    const Submission s = only();
    ASSERT_EQ(s.type, PrimitiveType::TriangleFan);
    ASSERT_EQ(s.vertices.size(), 4u);
    expect_corner(s.vertices[0], 0, -2);
    expect_corner(s.vertices[1], 0, 2);
    expect_corner(s.vertices[2], 10, 2);
    expect_corner(s.vertices[3], 10, -2);
    EXPECT_FLOAT_EQ(s.vertices[2].u, 1.0f);
    EXPECT_FLOAT_EQ(s.vertices[2].v, 1.0f);
}

TEST_F(Shapes, RectfillIsClampedToTheDestinationAndColoursAreScaled) {
    // Channels are divided by 255, so 51 becomes 0.2 and 102 becomes 0.4. Red stays 1.0 beside
    // alpha 0.4, which shows the colour is not multiplied by its alpha.
    tv::rectfill(tv::screen, -50, -50, 20, 20, Colour(255, 51, 0, 102));
    const Submission s = only();
    ASSERT_EQ(s.vertices.size(), 4u);
    expect_corner(s.vertices[0], 0, 0);
    expect_corner(s.vertices[2], 20, 20);
    EXPECT_FLOAT_EQ(s.vertices[0].r, 1.0f);
    EXPECT_FLOAT_EQ(s.vertices[0].g, 0.2f);
    EXPECT_FLOAT_EQ(s.vertices[0].b, 0.0f);
    EXPECT_FLOAT_EQ(s.vertices[0].a, 0.4f);
    EXPECT_EQ(renderer->begin_2d_width, 320);
    EXPECT_EQ(renderer->begin_2d_height, 240);

    tv::rectfill(tv::screen, 300, 200, 999, 999, Colour(1, 1, 1));
    expect_corner(only().vertices[2], 320, 240);
}

TEST_F(Shapes, TriangleOutlines) {
    tv::triangle(tv::screen, 0, 0, 10, 0, 5, 8, Colour(1, 1, 1));
    Submission s = outline();
    EXPECT_EQ(s.type, PrimitiveType::LineLoop);
    EXPECT_EQ(s.vertices.size(), 3u);
    // The third corner's x of 5 is halfway across the triangle's span of 0 to 10, hence u 0.5.
    EXPECT_FLOAT_EQ(s.vertices[2].u, 0.5f);
    tv::triangle(tv::screen, 0, 0, 10, 0, 5, 8, Colour(1, 1, 1), 3);
    EXPECT_EQ(submitted().size(), 3u);  // three thick lines
    tv::trianglefill(tv::screen, 0, 0, 10, 0, 5, 8, Colour(1, 1, 1));
    EXPECT_EQ(only().type, PrimitiveType::Triangles);
}

TEST_F(Shapes, ArcRunsForwardsThroughZero) {
    // The end angle is below the start, so the sweep is the 20 degrees through zero, not the 340
    // degrees back. On the short way the smallest x is 0.5 + 40 * cos(10 degrees), about 39.9; the
    // long way would reach negative x and fail the check below.
    tv::arc(tv::screen, 0, 0, 350, 10, 40, Colour(1, 1, 1));
    const std::vector<Submission> s = submitted();
    ASSERT_EQ(s.size(), 8u);  // 40 * 0.35 / 4 rounds up to 4, at least 8
    for (const Submission& line : s) {
        ASSERT_EQ(line.type, PrimitiveType::Lines);
        for (const Vertex2D& v : line.vertices) EXPECT_GT(v.x, 39.0f);
    }
    // The arc starts at 350 degrees, about 6.9 above the centre, and ends as far below it, so
    // angles grow towards larger y.
    EXPECT_NEAR(s.front().vertices[0].y, 0.5f - 40 * std::sin(10 * 3.14159265f / 180), 1e-3f);
    EXPECT_NEAR(s.back().vertices[1].y, 0.5f + 40 * std::sin(10 * 3.14159265f / 180), 1e-3f);
}

TEST_F(Shapes, ArcAndSplineSegmentCountsAreBounded) {
    // A huge radius must not turn into a huge number of segments, each of which is a submission
    // here; an infinite angle has no usable sweep and draws nothing.
    tv::arc(tv::screen, 0, 0, 0, 360, 1e30f, Colour(1, 1, 1));
    EXPECT_EQ(submitted().size(), 4096u);
    tv::arc(tv::screen, 0, 0, 0, std::numeric_limits<float>::infinity(), 5, Colour(1, 1, 1));
    EXPECT_TRUE(submitted().empty());
    const float pts[8] = {0, 0, 10, 20, 30, 20, 40, 0};
    tv::spline(tv::screen, pts, Colour(1, 1, 1));
    const std::vector<Submission> s = submitted();
    // Four control points give a fixed 32 segments, and the last one ends on the final point (40,
    // 0), moved to its pixel centre.
    ASSERT_EQ(s.size(), 32u);
    expect_corner(s.back().vertices[1], 40.5f, 0.5f);
}

TEST_F(Shapes, DrawingGivenTheScreenLandsInTheBoundTarget) {
    tv::Bitmap* t = tv::create_render_target(64, 32);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(tv::begin_render_target(t));
    // While a target is bound, naming the screen and naming the target itself both lead to the
    // target's framebuffer.
    tv::rectfill(tv::screen, 0, 0, 1000, 1000, Colour(1, 1, 1));
    tv::circle(t, 5, 5, 3, Colour(1, 1, 1));
    std::vector<Submission> s = submitted();
    ASSERT_EQ(s.size(), 3u);  // the fill, then the circle's loop and its stubs
    EXPECT_EQ(s[2].target, t->framebuffer);
    EXPECT_EQ(s[0].target, t->framebuffer);
    expect_corner(s[0].vertices[2], 64, 32);  // clamped to the target's size
    EXPECT_EQ(renderer->begin_2d_width, 64);
    tv::end_render_target();
    // Unbound, the target is drawn on the CPU.
    tv::circle(t, 5, 5, 3, Colour(1, 1, 1));
    EXPECT_TRUE(submitted().empty());
    tv::destroy_bitmap(t);
}

TEST_F(Shapes, TexturedShapes) {
    tv::Bitmap* tex = tv::create_bitmap(4, 4);
    tv::Bitmap* target = tv::create_render_target(8, 8);
    tv::Bitmap* memory = tv::create_bitmap(16, 16);
    ASSERT_TRUE(tex && target && memory);

    tv::rectfill(tv::screen, 0, 0, 10, 10, tex);
    Submission s = only();
    EXPECT_EQ(s.texture, tex->texture);
    EXPECT_NE(s.texture, 0u);
    EXPECT_FALSE(s.premultiplied);
    EXPECT_FLOAT_EQ(s.vertices[0].r, 1.0f);
    EXPECT_FLOAT_EQ(s.vertices[2].u, 1.0f);
    EXPECT_FLOAT_EQ(s.vertices[2].v, 1.0f);

    tv::ellipsefill(tv::screen, 20, 20, 5, 3, target);  // a target's texture: premultiplied
    s = only();
    EXPECT_EQ(s.texture, target->texture);
    EXPECT_TRUE(s.premultiplied);

    // The cast gives the null pointer the bitmap type, so this is the textured overload. It still
    // draws, but without a texture.
    tv::rectfill(tv::screen, 0, 0, 10, 10, static_cast<tv::Bitmap*>(nullptr));
    s = only();
    EXPECT_EQ(s.texture, 0u);
    EXPECT_FLOAT_EQ(s.vertices[0].r, 0.0f);
    EXPECT_FLOAT_EQ(s.vertices[0].a, 1.0f);  // opaque black

    // Nothing: a memory destination, the screen as texture, a negative radius.
    tv::rectfill(memory, 0, 0, 10, 10, tex);
    tv::circlefill(tv::screen, 5, 5, 3, tv::screen);
    tv::circle(tv::screen, 5, 5, -3, tex);
    EXPECT_TRUE(submitted().empty());
    // The refused draw must not fall back to writing on the CPU either, so the memory bitmap keeps
    // its zero bytes.
    for (uint8_t b : memory->pixels) ASSERT_EQ(b, 0);

    tv::destroy_bitmap(tex);
    tv::destroy_bitmap(target);
    tv::destroy_bitmap(memory);
}

TEST_F(Shapes, PointsAreOneBatchAndLeaveThePremultipliedFlag) {
    // The flag is set beforehand because draw_points must leave it as the caller put it, where the
    // filled shapes set it to suit their texture.
    renderer->set_premultiplied_alpha(true);
    const tv::PointVertex pts[3] = {
        {1, 2, Colour(255, 0, 0)}, {3, 4, Colour(0, 255, 0)}, {5, 6, Colour(0, 0, 255, 0)}};
    tv::draw_points(tv::screen, pts, 3);
    const Submission s = only();
    EXPECT_EQ(s.type, PrimitiveType::Points);
    ASSERT_EQ(s.vertices.size(), 3u);
    EXPECT_TRUE(s.premultiplied);
    expect_corner(s.vertices[1], 3, 4);  // no half-pixel offset
    // Blue stays 1.0 with alpha 0, so point colours are passed on without being multiplied by
    // alpha.
    EXPECT_FLOAT_EQ(s.vertices[2].b, 1.0f);
    EXPECT_FLOAT_EQ(s.vertices[2].a, 0.0f);
    tv::Bitmap* memory = tv::create_bitmap(4, 4);
    tv::draw_points(memory, pts, 3);
    tv::draw_points(tv::screen, nullptr, 3);
    tv::draw_points(tv::screen, pts, 0);
    EXPECT_TRUE(submitted().empty());
    tv::destroy_bitmap(memory);
}

// This uses no fixture, since the fixture's display is what must be absent. Getting through the
// three draws without a crash is the whole check.
TEST(ShapesWithoutDisplay, DrawNothingAndDoNotFail) {
    tv::display_shutdown();
    tv::circle(tv::screen, 5, 5, 3, Colour(1, 1, 1));
    tv::rectfill(tv::screen, 0, 0, 5, 5, Colour(1, 1, 1));
    const tv::PointVertex p{1, 1, Colour(1, 1, 1)};
    tv::draw_points(tv::screen, &p, 1);
    SUCCEED();
}
