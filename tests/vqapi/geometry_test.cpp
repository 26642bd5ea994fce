/*
 * Checks the VQ_Math geometry functions against hand-worked values: rotation, circles, distances,
 * line intersections and ellipse measures. The ellipse walks advance the angle in steps of 0.001
 * and sum chords. The cases show where these walks stop, that they add to the caller's value, and
 * that inputs they could never finish are refused with -1. Cut points are also compared bit for
 * bit with the one-walk-per-point reference from ellipse_walk.h.
 */
#include <vqapi/vqapi.h>

#include "ellipse_walk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Shortened pi matching the expected results: the unit circle's circumference must equal 2 * kPi
// exactly.
constexpr double kPi = 3.1415926;
constexpr double kInf = std::numeric_limits<double>::infinity();

class GeometryTest : public ::testing::Test {
protected:
    void SetUp() override { VQ_DLLInit(); }
};

TEST_F(GeometryTest, RotateAboutAPoint)
{
    struct Case {
        double x, y, cx, cy, angle, ex, ey;
    };
    const Case cases[] = {
        {1, 0, 0, 0, M_PI / 2, 0, 1},
        {2, 1, 1, 1, M_PI, 0, 1},
        {3, 4, 3, 4, 1.234, 3, 4},
        {1, 0, 0, 0, -M_PI / 2, 0, -1},
    };
    // cos(pi / 2) is about 6e-17 rather than 0, hence the 1e-12 tolerance instead of exact
    // equality.
    for (const Case& c : cases) {
        double x = c.x;
        double y = c.y;
        ASSERT_EQ(VQ_Math_RotateRoundPoint(&x, &y, c.cx, c.cy, c.angle), 0);
        EXPECT_NEAR(x, c.ex, 1e-12) << c.x << "," << c.y << " by " << c.angle;
        EXPECT_NEAR(y, c.ey, 1e-12) << c.x << "," << c.y << " by " << c.angle;
    }
}

TEST_F(GeometryTest, CircleThroughThreePoints)
{
    struct Case {
        double x1, y1, x2, y2, x3, y3;
        int result;
        double cx, cy, r;
    };
    // (0,0), (2,0) and (0,2) lie on the circle centred at (1,1) with radius sqrt 2. Outputs start
    // at -7 but are checked only on success.
    const Case cases[] = {
        {1, 0, 0, 1, -1, 0, 0, 0, 0, 1},
        {0, 0, 2, 0, 0, 2, 0, 1, 1, std::sqrt(2.0)},
        {0, 0, 1, 1, 2, 2, -1, 0, 0, 0},      // on one line
        {5, 5, 5, 5, 1, 2, -1, 0, 0, 0},      // two points the same
    };
    for (const Case& c : cases) {
        double cx = -7;
        double cy = -7;
        double r = -7;
        EXPECT_EQ(VQ_Math_ThreePointsCircle(c.x1, c.y1, c.x2, c.y2, c.x3, c.y3, &cx, &cy, &r),
                  c.result);
        if (c.result == 0) {
            EXPECT_NEAR(cx, c.cx, 1e-12);
            EXPECT_NEAR(cy, c.cy, 1e-12);
            EXPECT_NEAR(r, c.r, 1e-12);
        }
    }
}

TEST_F(GeometryTest, Distances)
{
    double d = 0;
    ASSERT_EQ(VQ_Math_DistanceBetweenTwoPoint(1, 1, 4, 5, &d), 0);
    EXPECT_EQ(d, 5);

    struct Case {
        double px, py, x1, y1, x2, y2, expected;
    };
    const Case lines[] = {
        {0, 5, 0, 0, 10, 0, 5},
        {0, 5, 3, 0, 3, 10, 3},                      // vertical line
        {0, 0, 0, 2, 2, 0, std::sqrt(2.0)},          // x + y = 2
        {1, 1, 0, 2, 2, 0, 0},                        // on the line
    };
    for (const Case& c : lines) {
        ASSERT_EQ(VQ_Math_DistancePointToLine(c.px, c.py, c.x1, c.y1, c.x2, c.y2, &d), 0);
        EXPECT_NEAR(d, c.expected, 1e-12) << c.px << "," << c.py;
    }
}

TEST_F(GeometryTest, LineIntersection)
{
    struct Case {
        double x1, y1, x2, y2, x3, y3, x4, y4;
        int result;
        double x, y;
    };
    // The near-vertical line through (2,0) and (2.0005,5) is x = 2 + 0.0001 y. That line meets y =
    // x at about 2.0002. The expected (2, 2) within 1e-12 shows it is treated as exactly x = 2.
    const Case cases[] = {
        {2, 0, 2, 5, 0, 0, 1, 1, 0, 2, 2},          // x = 2 and y = x
        {0, 0, 1, 1, 2, 0, 2, 5, 0, 2, 2},          // the same, other order
        {2, 0, 2, 5, 3, 0, 3, 5, -1, 0, 0},         // two verticals
        {0, 0, 1, 1, 0, 1, 1, 2, -1, 0, 0},         // equal slopes
        {0, 0, 2, 2, 0, 2, 2, 0, 0, 1, 1},          // crossing diagonals
        {2, 0, 2.0005, 5, 0, 0, 1, 1, 0, 2, 2},     // within the vertical tolerance
    };
    for (const Case& c : cases) {
        double x = -7;
        double y = -7;
        EXPECT_EQ(VQ_Math_GetPointFrom2LineIntersect(c.x1, c.y1, c.x2, c.y2, c.x3, c.y3, c.x4,
                                                     c.y4, &x, &y),
                  c.result);
        if (c.result == 0) {
            EXPECT_NEAR(x, c.x, 1e-12);
            EXPECT_NEAR(y, c.y, 1e-12);
        }
    }
}

TEST_F(GeometryTest, Circumference)
{
    double c = 0;
    ASSERT_EQ(VQ_Math_GetEllipseCircumFerence(1, 1, &c), 0);
    EXPECT_EQ(c, 2 * kPi);
    ASSERT_EQ(VQ_Math_GetEllipseCircumFerence(2, 1, &c), 0);
    // The true circumference of the 2-by-1 ellipse is scaled by kPi / M_PI, because the result
    // follows the shortened pi.
    EXPECT_NEAR(c, 9.6884482205 * kPi / M_PI, 1e-7);
    EXPECT_EQ(VQ_Math_GetEllipseCircumFerence(0, 0, &c), -1);
}

TEST_F(GeometryTest, ArcLengthStopsAtTheLastStepBelowTheEnd)
{
    // 3141 chords of a unit circle, each 2 sin(0.0005); the rest up to pi is left out.
    double length = 0;
    // 3141 steps of 0.001 reach 3.141; the next would reach 3.142, past kPi = 3.1415926, so the
    // walk stops.
    ASSERT_EQ(VQ_Math_EllipticArcLength(1, 1, 0, kPi, &length), 0);
    EXPECT_NEAR(length, 3141 * 2 * std::sin(0.0005), 1e-9);
    EXPECT_LT(length, kPi);

    double added = 5;
    // Starting from 5 gives 5 plus the length, so the result is added to the caller's value, not
    // stored over it.
    ASSERT_EQ(VQ_Math_EllipticArcLength(1, 1, 0, kPi, &added), 0);
    EXPECT_NEAR(added, 5 + length, 1e-12);

    double none = 2;
    ASSERT_EQ(VQ_Math_EllipticArcLength(1, 1, 1, 0.5, &none), 0);
    EXPECT_EQ(none, 2) << "an end before the start adds nothing";
    ASSERT_EQ(VQ_Math_EllipticArcLength(1, 1, -1e300, -2e300, &none), 0);
    EXPECT_EQ(none, 2) << "however far before";

    // A hundred turns are well within the longest walk.
    double turns = 0;
    // 200 * kPi is about 628.3 on the unit circle; 0.01 allows for the chords and the last partial
    // step.
    ASSERT_EQ(VQ_Math_EllipticArcLength(1, 1, 0, 200 * kPi, &turns), 0);
    EXPECT_NEAR(turns, 200 * kPi, 0.01);
}

TEST_F(GeometryTest, EndAngleIsOneStepBeyondTheLength)
{
    // On the unit circle 1000 chords fall just short of 1, the 1001st reaches it.
    double end = 0;
    // Each chord is 2 sin(0.0005), about 0.00099999996. So 1000 chords give 0.99999996 < 1, the
    // 1001st reaches 1, and the result is 0.001 past that, 1.002.
    ASSERT_EQ(VQ_Math_EllipticArcEndAngle(1, 1, 0, &end, 1), 0);
    EXPECT_NEAR(end, 1.002, 1e-9);

    ASSERT_EQ(VQ_Math_EllipticArcEndAngle(1, 1, 0.5, &end, 0), 0);
    EXPECT_EQ(end, 0.5 + 0.001);
    ASSERT_EQ(VQ_Math_EllipticArcEndAngle(1, 1, 0.5, &end, -3), 0);
    // A length of 0 or below still moves the angle one step.
    EXPECT_EQ(end, 0.5 + 0.001);
}

TEST_F(GeometryTest, ThetaForArcLength)
{
    double theta = -1;
    // A length of 0 or below gives an angle of 0 and overwrites the -1.
    ASSERT_EQ(VQ_Math_FindThetaForArcLength(0, 2, 1, &theta), 0);
    EXPECT_EQ(theta, 0);
    ASSERT_EQ(VQ_Math_FindThetaForArcLength(-1, 2, 1, &theta), 0);
    EXPECT_EQ(theta, 0);
    // Unit circle: every step adds 0.001, so 0.0105 needs 11 steps.
    ASSERT_EQ(VQ_Math_FindThetaForArcLength(0.0105, 1, 1, &theta), 0);
    // Ten chords sum to about 0.0099999996, short of 0.0105, and the eleventh passes it, so theta
    // is 11 * 0.001.
    EXPECT_NEAR(theta, 0.011, 1e-12);
}

TEST_F(GeometryTest, WalksThatCouldNeverEndAreRefused)
{
    double out = 0;
    struct Case {
        const char* what;
        int result;
    };
    // All calls run while the array is built, and each must return -1.
    const Case cases[] = {
        {"theta, both semi-axes 0", VQ_Math_FindThetaForArcLength(1, 0, 0, &out)},
        {"theta, infinite length", VQ_Math_FindThetaForArcLength(kInf, 1, 1, &out)},
        {"theta, length out of the steps' reach", VQ_Math_FindThetaForArcLength(1, 1e-20, 1e-20, &out)},
        {"theta, chords that underflow", VQ_Math_FindThetaForArcLength(1e-300, 1e-200, 1e-200, &out)},
        {"end angle, both semi-axes 0", VQ_Math_EllipticArcEndAngle(0, 0, 0, &out, 1)},
        {"end angle, infinite length", VQ_Math_EllipticArcEndAngle(1, 1, 0, &out, kInf)},
        {"end angle, NaN start", VQ_Math_EllipticArcEndAngle(1, 1, NAN, &out, 1)},
        {"end angle, chords that underflow", VQ_Math_EllipticArcEndAngle(1e-200, 1e-200, 0, &out, 1e-300)},
        {"end angle, start too large to step from", VQ_Math_EllipticArcEndAngle(1, 1, 1e17, &out, 1)},
        {"arc length, infinite end", VQ_Math_EllipticArcLength(1, 1, 0, kInf, &out)},
        {"arc length, steps lost in a large angle", VQ_Math_EllipticArcLength(1, 1, 1e17, 2e17, &out)},
        {"arc length, end angle no walk reaches", VQ_Math_EllipticArcLength(3, 2, 0, 1e300, &out)},
        {"arc length, start angle far below the end", VQ_Math_EllipticArcLength(3, 2, -1e300, 1, &out)},
        {"arc length, longer than the longest walk", VQ_Math_EllipticArcLength(1, 1, 0, 16778, &out)},
        {"end angle, length beyond the longest walk", VQ_Math_EllipticArcEndAngle(3, 2, 0, &out, 1e13)},
        {"theta, length beyond the longest walk", VQ_Math_FindThetaForArcLength(1e5, 1, 1, &out)},
        // Steps of at most 1 could reach it, but the flat ellipse's average
        // step is 0.64: the walk itself runs out of steps.
        {"theta, slow walk on a flat ellipse", VQ_Math_FindThetaForArcLength(1.5e7, 1000, 1e-9, &out)},
        {"cut points, both semi-axes 0", VQ_Math_GetEllipseEDCutPoints(0, 0, &out, 1, 1)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.result, -1) << c.what;

    double length = 5;
    EXPECT_EQ(VQ_Math_EllipticArcLength(3, 2, 0, 1e300, &length), -1);
    EXPECT_EQ(length, 5) << "a refused walk leaves the caller's value";
}

TEST_F(GeometryTest, CutPointsOfACircle)
{
    struct Case {
        int flag;
        double expected[8];
    };
    // Flag 1 lists the four points counterclockwise from (1,0), and flag 0 lists them clockwise.
    // The 0.002 tolerance covers the 0.001 angle steps.
    const Case cases[] = {
        {1, {1, 0, 0, 1, -1, 0, 0, -1}},
        {0, {1, 0, 0, -1, -1, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        double points[10];
        // The values after the eight expected ones act as sentinels for writes beyond count
        // points.
        points[8] = points[9] = 42;
        ASSERT_EQ(VQ_Math_GetEllipseEDCutPoints(1, 1, points, 4, c.flag), 0);
        EXPECT_EQ(points[0], 1);
        EXPECT_EQ(points[1], 0);
        for (int i = 0; i < 8; ++i)
            EXPECT_NEAR(points[i], c.expected[i], 0.002) << "flag " << c.flag << " value " << i;
        EXPECT_EQ(points[8], 42) << "exactly count points";
        EXPECT_EQ(points[9], 42);
    }
    double point[2];
    EXPECT_EQ(VQ_Math_GetEllipseEDCutPoints(1, 1, point, 0, 1), -1);
    EXPECT_EQ(VQ_Math_GetEllipseEDCutPoints(1, 1, point, -3, 1), -1);
    EXPECT_EQ(VQ_Math_GetEllipseEDCutPoints(1, 1, nullptr, 1, 1), -1);
}

TEST_F(GeometryTest, SingleWalkGivesTheSameBitsAsOneWalkPerPoint)
{
    const double axes[][2] = {{1, 1},   {2, 1},    {0.5, 3.3}, {7.3, 0.1}, {100, 50},
                              {3, 0},   {0.01, 0.02}, {1e-3, 1e3}};
    const int counts[] = {1, 2, 3, 7, 64, 361};
    int compared = 0;
    int mismatches = 0;
    for (const auto& ab : axes) {
        for (int n : counts) {
            for (int flag : {0, 1}) {
                // The two buffers start with different values, so a slot that neither function
                // writes still shows up as a mismatch.
                std::vector<double> single(2 * static_cast<size_t>(n), -1);
                std::vector<double> reference(2 * static_cast<size_t>(n), -2);
                ASSERT_EQ(VQ_Math_GetEllipseEDCutPoints(ab[0], ab[1], single.data(), n, flag), 0);
                ASSERT_TRUE(vqapi::walk::CutPointsOneWalkPerPoint(ab[0], ab[1], reference.data(),
                                                                 n, flag));
                ++compared;
                // memcmp compares the bits, so equal values with different signs of zero would
                // count as mismatches.
                if (std::memcmp(single.data(), reference.data(), single.size() * sizeof(double)) != 0) {
                    ++mismatches;
                    ADD_FAILURE() << "a=" << ab[0] << " b=" << ab[1] << " n=" << n << " flag=" << flag;
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0) << "of " << compared << " divisions";
}

TEST_F(GeometryTest, NullOutPointersAreRefused)
{
    double v = 0;
    // Each call passes one null out pointer and must return -1.
    const int results[] = {
        VQ_Math_RotateRoundPoint(nullptr, &v, 0, 0, 1),
        VQ_Math_ThreePointsCircle(1, 0, 0, 1, -1, 0, &v, &v, nullptr),
        VQ_Math_DistanceBetweenTwoPoint(0, 0, 1, 1, nullptr),
        VQ_Math_DistancePointToLine(0, 0, 1, 1, 2, 3, nullptr),
        VQ_Math_GetPointFrom2LineIntersect(0, 0, 1, 1, 0, 1, 2, 0, nullptr, &v),
        VQ_Math_GetEllipseCircumFerence(1, 1, nullptr),
        VQ_Math_EllipticArcLength(1, 1, 0, 1, nullptr),
        VQ_Math_EllipticArcEndAngle(1, 1, 0, nullptr, 1),
        VQ_Math_FindThetaForArcLength(1, 1, 1, nullptr),
    };
    for (int r : results)
        EXPECT_EQ(r, -1);
}

} // namespace
