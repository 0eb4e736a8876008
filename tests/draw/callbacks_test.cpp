// callbacks_test.cpp: the do_ primitives' emission orders and calc_spline.
#include "core/draw.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <utility>
#include <vector>

namespace {
using Points = std::vector<std::pair<int, int>>;

// Collects what a do_ primitive emits, checking that the bitmap and d are passed through.
struct Recorder {
    // Kept in order of emission with duplicates, so comparing it with a list checks the sequence
    // as well as the set of pixels.
    Points points;
    tv::Bitmap* expected_bitmap = nullptr;
    int expected_d = 0;
    // Starts true and never returns to true after a mismatch, so one check at the end covers all
    // the calls.
    bool passed_through = true;
    // The callback captures this, so the recorder must outlive it and stay at the same address
    // while the primitive runs.
    tv::PixelCallback proc() {
        return [this](tv::Bitmap* b, int x, int y, int d) {
            if (b != expected_bitmap || d != expected_d) passed_through = false;
            points.emplace_back(x, y);
        };
    }
};

// The loop as written in the library's documentation, in 64 bits, for comparison.
Points reference_line(int x1, int y1, int x2, int y2) {
    Points out;
    // Equal coordinates give a step of -1, but it is never taken: with dx = 0 the error starts at
    // -dy, and the x test then fails until the end point is reached.
    const long long sx = x1 < x2 ? 1 : -1, sy = y1 < y2 ? 1 : -1;
    const long long dx = std::llabs((long long)x2 - x1), dy = std::llabs((long long)y2 - y1);
    // For (0,0) to (3,1), dx is 3, dy is 1 and err starts at 2. The doubled errors 4, 2 and 6 then
    // give steps right, diagonal and right, visiting (1,0), (2,1) and (3,1).
    long long err = dx - dy, x = x1, y = y1;
    for (;;) {
        out.emplace_back(int(x), int(y));
        // Tested after the point is stored, so the end point is included and a line of zero length
        // still gives one point.
        if (x == x2 && y == y2) return out;
        // Taken once, before err changes, so both tests below judge the same error and can both
        // pass, which makes a diagonal step.
        const long long e2 = 2 * err;
        if (e2 >= -dy) {
            err -= dy;
            x += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y += sy;
        }
    }
}
}  // namespace

TEST(DoLine, EmitsBresenhamPointsWithBitmapAndD) {
    tv::Bitmap bmp;
    Recorder r;
    r.expected_bitmap = &bmp;
    r.expected_d = 7;
    tv::do_line(&bmp, 0, 0, 3, 1, 7, r.proc());
    EXPECT_EQ(r.points, (Points{{0, 0}, {1, 0}, {2, 1}, {3, 1}}));
    EXPECT_TRUE(r.passed_through);
}

TEST(DoLine, ZeroLengthAndEmptyCallback) {
    Recorder r;
    tv::do_line(nullptr, 5, 5, 5, 5, 0, r.proc());
    EXPECT_EQ(r.points, (Points{{5, 5}}));
    tv::do_line(nullptr, 0, 0, 10, 10, 0, tv::PixelCallback());  // returns at once
}

TEST(DoLine, EveryOctantEndsOnBothEndPoints) {
    // One end point in each of the eight octants, then two diagonals, a vertical and a horizontal,
    // where the error terms tie or one of them is zero.
    const int ends[][2] = {{7, 2},  {2, 7},  {-2, 7}, {-7, 2}, {-7, -2}, {-2, -7},
                           {2, -7}, {7, -2}, {5, 5},  {-5, 5}, {0, 6},   {6, 0}};
    for (const auto& e : ends) {
        SCOPED_TRACE(testing::Message() << "to " << e[0] << "," << e[1]);
        Recorder r;
        tv::do_line(nullptr, 0, 0, e[0], e[1], 0, r.proc());
        EXPECT_EQ(r.points, reference_line(0, 0, e[0], e[1]));
        EXPECT_EQ(r.points.front(), std::make_pair(0, 0));
        EXPECT_EQ(r.points.back(), std::make_pair(e[0], e[1]));
        // One pixel per step of the longer axis plus the start: (7,2) gives 8 points.
        EXPECT_EQ(r.points.size(), size_t(std::max(std::abs(e[0]), std::abs(e[1])) + 1));
    }
}

TEST(DoCircle, EmissionOrder) {
    struct Case {
        const char* name;
        int radius;
        Points expected;
    };
    // Repeats are part of the expected order. Radius 1 emits its four axis points twice, and
    // radius 2 emits 20 points of which 12 are distinct, because the second group of eight
    // revisits the first in another order. The unequal centre coordinates expose swapped axes.
    const Case cases[] = {
        {"radius 0 emits the centre once", 0, {{10, 20}}},
        {"radius -1 emits nothing", -1, {}},
        {"radius 1",
         1,
         {{10, 21}, {10, 19}, {11, 20}, {9, 20}, {11, 20}, {9, 20}, {10, 21}, {10, 19}}},
        {"radius 2", 2, {{10, 22}, {10, 18}, {12, 20}, {8, 20},  // the four axis points
                         {11, 22}, {9, 22},  {11, 18}, {9, 18},  // i = 1, r = 2
                         {12, 21}, {12, 19}, {8, 21},  {8, 19},
                         {12, 21}, {8, 21},  {12, 19}, {8, 19},  // i = 2, r = 1
                         {11, 22}, {11, 18}, {9, 22},  {9, 18}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        tv::do_circle(nullptr, 10, 20, c.radius, 0, r.proc());
        EXPECT_EQ(r.points, c.expected);
    }
}

TEST(DoCircle, PointsLieNearTheCircleAndCoverEveryOctant) {
    Recorder r;
    tv::do_circle(nullptr, 0, 0, 50, 0, r.proc());
    // The set drops repeats, since this test looks at where points lie and not at their order.
    std::set<std::pair<int, int>> unique(r.points.begin(), r.points.end());
    for (const auto& p : unique) {
        const double d = std::sqrt(double(p.first) * p.first + double(p.second) * p.second);
        EXPECT_NEAR(d, 50.0, 0.75) << p.first << "," << p.second;
        // Eight-fold symmetry: every mirror image is emitted too.
        EXPECT_TRUE(unique.count({-p.first, p.second}));
        // Negating x and swapping x with y are enough: applied in turn, the two generate all eight
        // mirror images.
        EXPECT_TRUE(unique.count({p.second, p.first}));
    }
}

TEST(DoEllipse, EmissionOrderOfSmallCases) {
    struct Case {
        const char* name;
        int rx, ry;
        Points expected;
    };
    // The two zero radii do not behave alike: rx 4 with ry 0 gives just the centre, while rx 0
    // with ry 3 gives a segment of seven points. The 3 by 2 case runs from the top and bottom
    // points to the two side points.
    const Case cases[] = {
        {"ry 0 emits only the centre", 4, 0, {{0, 0}}},
        {"rx 0 ry 3 is the vertical segment",
         0,
         3,
         {{0, 3}, {0, -3}, {0, 2}, {0, -2}, {0, 1}, {0, -1}, {0, 0}}},
        {"rx 0 ry 1", 0, 1, {{0, 1}, {0, -1}, {1, 0}, {-1, 0}}},
        {"negative radius emits nothing", -1, 3, {}},
        {"rx 3 ry 2",
         3,
         2,
         {{0, 2},
          {0, -2},
          {1, 2},
          {-1, 2},
          {1, -2},
          {-1, -2},
          {2, 1},
          {-2, 1},
          {2, -1},
          {-2, -1},
          {3, 0},
          {-3, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        tv::do_ellipse(nullptr, 0, 0, c.rx, c.ry, 0, r.proc());
        EXPECT_EQ(r.points, c.expected);
    }
}

TEST(DoEllipse, LargeRadiiStayOnTheCurve) {
    // From radius 1024 the 32-bit terms overflow; every point must still lie on the ellipse.
    for (int radius : {1024, 5000, 40000}) {
        SCOPED_TRACE(radius);
        const int rx = radius, ry = radius / 2;
        Recorder r;
        tv::do_ellipse(nullptr, 0, 0, rx, ry, 0, r.proc());
        ASSERT_FALSE(r.points.empty());
        for (const auto& p : r.points) {
            // The left side of the ellipse equation, which is 1 for a point exactly on the curve.
            const double e = double(p.first) * p.first / (double(rx) * rx) +
                             double(p.second) * p.second / (double(ry) * ry);
            // The tolerance shrinks as the ellipse grows. With ry = 512 it is about 0.0078, so a
            // point one pixel above the top passes at 1.0039 and one two pixels above fails.
            // ASSERT ends the test at the first bad point instead of reporting thousands.
            ASSERT_NEAR(e, 1.0, 4.0 / ry) << p.first << "," << p.second;
        }
        // The walk must finish on the x axis at full width, which shows that it did not stop
        // early.
        EXPECT_EQ(r.points.back().second, 0);
        EXPECT_EQ(std::abs(r.points.back().first), rx);
    }
    Recorder r;
    // 46341 is the smallest integer whose square exceeds the 32-bit signed maximum of 2147483647;
    // such a radius must emit nothing.
    tv::do_ellipse(nullptr, 0, 0, 46341, 10, 0, r.proc());
    EXPECT_TRUE(r.points.empty());
}

TEST(DoArc, SegmentsShareEndPointsAndRunForwards) {
    Recorder r;
    tv::do_arc(nullptr, 0, 0, 0.0f, 90.0f, 40.0f, 0, r.proc());
    ASSERT_FALSE(r.points.empty());
    EXPECT_EQ(r.points.front(), std::make_pair(40, 0));
    EXPECT_EQ(r.points.back(), std::make_pair(0, 40));  // clockwise on screen: y grows

    // 350 to 10 degrees runs through 0 (20 degrees), not backwards through 180.
    Recorder wrap;
    tv::do_arc(nullptr, 0, 0, 350.0f, 10.0f, 40.0f, 0, wrap.proc());
    // Within 10 degrees of the axis, x stays near 40 * cos(10) = 39.4 or above, so 35 leaves room
    // for rounding. An arc through 180 would reach x = -40.
    for (const auto& p : wrap.points) EXPECT_GT(p.first, 35) << p.first << "," << p.second;
}

TEST(DoArc, HostileInputReturnsAtOnce) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        float start, end, radius;
        bool emits;
    };
    // Non-finite values and a negative radius must emit nothing. The last two rows are finite and
    // must still draw, although 3e38 to -3e38 differs by more than a float can hold, and at 1e30
    // adding one degree does not change the angle.
    const Case cases[] = {
        {"infinite start", -inf, 10, 5, false},
        {"NaN end", 0, nan, 5, false},
        {"infinite radius", 0, 10, inf, false},
        {"negative radius", 0, 10, -1, false},
        {"start far past the end", 3e38f, -3e38f, 5, true},
        {"huge span", -1e30f, 1e30f, 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t0 = std::chrono::steady_clock::now();
        Recorder r;
        tv::do_arc(nullptr, 0, 0, c.start, c.end, c.radius, 0, r.proc());
        EXPECT_EQ(!r.points.empty(), c.emits);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    }
}

TEST(DoSpline, StartsAndEndsOnTheControlPoints) {
    // Four control points as x, y pairs: the curve starts at (0,0) and ends at (40,0), and the
    // middle two only shape it.
    const int pts[8] = {0, 0, 10, 30, 30, 30, 40, 0};
    Recorder r;
    tv::do_spline(nullptr, pts, 3, r.proc());
    ASSERT_FALSE(r.points.empty());
    EXPECT_EQ(r.points.front(), std::make_pair(0, 0));
    EXPECT_EQ(r.points.back(), std::make_pair(40, 0));
    tv::do_spline(nullptr, nullptr, 0, r.proc());  // nothing, no crash
}

TEST(CalcSpline, CountsAndEndPoints) {
    const int pts[8] = {1, 2, 10, 30, 30, 30, 40, 5};
    int xs[5] = {}, ys[5] = {};
    // The return value is the number of points written. One point gives the start of the curve and
    // two give both ends, so the samples include the end points.
    EXPECT_EQ(tv::calc_spline(pts, 1, xs, ys), 1);
    EXPECT_EQ(xs[0], 1);
    EXPECT_EQ(ys[0], 2);
    EXPECT_EQ(tv::calc_spline(pts, 2, xs, ys), 2);
    EXPECT_EQ(xs[1], 40);
    EXPECT_EQ(ys[1], 5);
    EXPECT_EQ(tv::calc_spline(pts, 0, xs, ys), 0);
    EXPECT_EQ(tv::calc_spline(pts, 3, nullptr, ys), 0);
    // The cast picks an overload, since a bare nullptr would fit the int and float forms equally
    // well.
    EXPECT_EQ(tv::calc_spline(static_cast<const int*>(nullptr), 3, xs, ys), 0);
}

TEST(CalcSpline, IntFormRoundsHalfAwayFromZeroAndFloatFormDoesNot) {
    // A straight curve from -1 to 0: at t = 0.5 the exact value is -0.5.
    const float fp[8] = {-1, 0, -1, 0, 0, 0, 0, 0};
    // With the cubic Bezier weights 1/8, 3/8, 3/8 and 1/8 at t = 0.5, the first two points give x
    // = -1/8 - 3/8 = -0.5, an exact tie for the rounding.
    const int ip[8] = {-1, 0, -1, 0, 0, 0, 0, 0};
    float fx[3], fy[3];
    int ix[3], iy[3];
    // ASSERT is needed because the output arrays start uninitialised, and a short count would
    // leave the values read below unset.
    ASSERT_EQ(tv::calc_spline(fp, 3, fx, fy), 3);
    ASSERT_EQ(tv::calc_spline(ip, 3, ix, iy), 3);
    EXPECT_FLOAT_EQ(fx[1], -0.5f);
    // Truncation, or adding 0.5 and taking the floor, would give 0 here, so -1 shows that the tie
    // moves away from zero.
    EXPECT_EQ(ix[1], -1);
    EXPECT_EQ(ix[2], 0);
}
