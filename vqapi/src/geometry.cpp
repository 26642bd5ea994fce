/*
 * Plane geometry helpers: rotation about a point, the circle through three points, point and line
 * distances, line intersection, and ellipse measurements passed on to vqapi::walk. Each entry
 * point runs its body through Compute, which refuses work before VQ_DLLInit, turns any exception
 * into VQ_RESULT_FAILED, and otherwise returns the body's own result code. Results go out through
 * pointer parameters, and a null output pointer fails before anything is written.
 */
#include "vqapi/vqapi.h"

#include "ellipse_walk.h"
#include "library.h"

#include <cmath>

namespace {

// Lines whose x coordinates differ by at most this much count as vertical in the intersection, so
// the slope of a nearly vertical line is never formed from a tiny run.
constexpr double kVerticalTolerance = 0.001;

// Runs a geometry computation once the library is initialised; anything
// thrown inside becomes -1.
template <typename F>
int Compute(F&& f)
{
    if (!vqapi::Initialised())
        return VQ_RESULT_NOT_INITIALISED;
    try {
        return f();
    } catch (...) {
        return VQ_RESULT_FAILED;
    }
}

} // namespace

extern "C" VQAPI_EXPORT int VQ_Math_RotateRoundPoint(double* x, double* y, double cx, double cy,
                                                     double angle)
{
    return Compute([&] {
        if (x == nullptr || y == nullptr)
            return VQ_RESULT_FAILED;
        // Rotates by angle radians about (cx, cy), counter-clockwise when y points up. For (1, 0)
        // about the origin by pi/2: c = 0, s = 1, m20 = m21 = 0, giving (0, 1).
        const double c = std::cos(angle);
        const double s = std::sin(angle);
        // Row vector (x, y, 1) times the rotation-about-a-point matrix.
        const double m20 = (1 - c) * cx + s * cy;
        const double m21 = -s * cx + (1 - c) * cy;
        const double px = *x;
        const double py = *y;
        *x = px * c + py * -s + m20;
        *y = px * s + py * c + m21;
        return VQ_RESULT_OK;
    });
}

extern "C" VQAPI_EXPORT int VQ_Math_ThreePointsCircle(double x1, double y1, double x2, double y2,
                                                      double x3, double y3, double* centreX,
                                                      double* centreY, double* radius)
{
    return Compute([&] {
        if (centreX == nullptr || centreY == nullptr || radius == nullptr)
            return VQ_RESULT_FAILED;
        // Each pair of points gives a perpendicular-bisector equation, d*cx + a*cy = q and b*cx +
        // c*cy = p, solved by Cramer's rule; det is exactly zero when the points are collinear or
        // any two coincide.
        const double a = 2 * (y2 - y1);
        const double b = 2 * (x3 - x2);
        const double c = 2 * (y3 - y2);
        const double d = 2 * (x2 - x1);
        const double det = a * b - c * d;
        if (det == 0)
            return VQ_RESULT_FAILED;
        const double p = x3 * x3 + y3 * y3 - x2 * x2 - y2 * y2;
        const double q = x2 * x2 + y2 * y2 - x1 * x1 - y1 * y1;
        // For (0,0), (2,0), (0,2): a = 0, b = -4, c = 4, d = 4, det = -16, p = 0, q = 4, so the
        // centre is (1, 1) and the radius, measured to the third point, is sqrt(2).
        const double cx = (a * p - c * q) / det;
        const double cy = (b * q - d * p) / det;
        *centreX = cx;
        *centreY = cy;
        *radius = std::sqrt((cx - x3) * (cx - x3) + (cy - y3) * (cy - y3));
        return VQ_RESULT_OK;
    });
}

extern "C" VQAPI_EXPORT int VQ_Math_DistanceBetweenTwoPoint(double x1, double y1, double x2,
                                                            double y2, double* distance)
{
    return Compute([&] {
        if (distance == nullptr)
            return VQ_RESULT_FAILED;
        *distance = std::sqrt((x1 - x2) * (x1 - x2) + (y1 - y2) * (y1 - y2));
        return VQ_RESULT_OK;
    });
}

extern "C" VQAPI_EXPORT int VQ_Math_DistancePointToLine(double px, double py, double x1,
                                                        double y1, double x2, double y2,
                                                        double* distance)
{
    return Compute([&] {
        if (distance == nullptr)
            return VQ_RESULT_FAILED;
        // A vertical line has no slope, so the distance is the horizontal gap; the distance is to
        // the infinite line, not to the segment between the two points.
        if (x1 == x2) {
            *distance = std::fabs(px - x2);
            return VQ_RESULT_OK;
        }
        // Otherwise the line is y = k*x + m and the distance is |k*px + m - py| / sqrt(k*k + 1);
        // for the line through (0,0) and (2,2), k = 1 and m = 0, so the point (0,2) is 2/sqrt(2) =
        // sqrt(2) away.
        const double k = (y1 - y2) / (x1 - x2);
        const double m = (x1 * y2 - x2 * y1) / (x1 - x2);
        *distance = std::fabs(k * px + m - py) / std::sqrt(k * k + 1);
        return VQ_RESULT_OK;
    });
}

extern "C" VQAPI_EXPORT int VQ_Math_GetPointFrom2LineIntersect(double x1, double y1, double x2,
                                                               double y2, double x3, double y3,
                                                               double x4, double y4,
                                                               double* pointX, double* pointY)
{
    return Compute([&] {
        if (pointX == nullptr || pointY == nullptr)
            return VQ_RESULT_FAILED;
        // Both lines are infinite. Two vertical lines are refused even when their x values differ,
        // since they never meet.
        const bool vertical1 = std::fabs(x1 - x2) <= kVerticalTolerance;
        const bool vertical2 = std::fabs(x3 - x4) <= kVerticalTolerance;
        if (vertical1 && vertical2)
            return VQ_RESULT_FAILED;
        // With one line vertical, the crossing lies at that line's first x and is read off the
        // other line's slope.
        if (vertical2) {
            const double k1 = (y2 - y1) / (x2 - x1);
            *pointX = x3;
            *pointY = y1 + k1 * (x3 - x1);
            return VQ_RESULT_OK;
        }
        const double k2 = (y4 - y3) / (x4 - x3);
        if (vertical1) {
            *pointX = x1;
            *pointY = y3 + k2 * (x1 - x3);
            return VQ_RESULT_OK;
        }
        const double k1 = (y2 - y1) / (x2 - x1);
        // Equal slopes mean parallel or identical lines; the test is exact, so nearly parallel
        // lines give a far-away point.
        if (k1 == k2)
            return VQ_RESULT_FAILED;
        // Solves y1 + k1*(x - x1) = y3 + k2*(x - x3) for x; lines (0,0)-(1,1) and (0,2)-(1,1) give
        // k1 = 1, k2 = -1, x = 1 and y = 1.
        const double x = (y3 - y1 + k1 * x1 - k2 * x3) / (k1 - k2);
        *pointX = x;
        *pointY = y1 + k1 * (x - x1);
        return VQ_RESULT_OK;
    });
}

extern "C" VQAPI_EXPORT int VQ_Math_GetEllipseCircumFerence(double a, double b,
                                                            double* circumference)
{
    return Compute([&] {
        if (circumference == nullptr)
            return VQ_RESULT_FAILED;
        // A result that is not finite is refused, leaving *circumference untouched.
        const double c = vqapi::walk::Circumference(a, b);
        if (!std::isfinite(c))
            return VQ_RESULT_FAILED;
        *circumference = c;
        return VQ_RESULT_OK;
    });
}

extern "C" VQAPI_EXPORT int VQ_Math_EllipticArcLength(double a, double b, double startAngle,
                                                      double endAngle, double* length)
{
    return Compute([&] {
        if (length == nullptr || !std::isfinite(a) || !std::isfinite(b) ||
            !std::isfinite(startAngle) || !std::isfinite(endAngle))
            return VQ_RESULT_FAILED;
        // Walk on a copy so a refused walk leaves the caller's value alone.
        double sum = *length;
        // sum starts out holding the caller's *length, so that pointer must refer to an
        // initialised value.
        if (!vqapi::walk::ArcLength(a, b, startAngle, endAngle, sum))
            return VQ_RESULT_FAILED;
        *length = sum;
        return VQ_RESULT_OK;
    });
}

extern "C" VQAPI_EXPORT int VQ_Math_EllipticArcEndAngle(double a, double b, double startAngle,
                                                        double* endAngle, double length)
{
    return Compute([&] {
        // Every input must be finite and the length reachable on this ellipse before the walk
        // runs; *endAngle is handed to the walk directly rather than through a copy.
        if (endAngle == nullptr || !std::isfinite(a) || !std::isfinite(b) ||
            !std::isfinite(startAngle) || !std::isfinite(length) ||
            !vqapi::walk::Reachable(a, b, length))
            return VQ_RESULT_FAILED;
        return vqapi::walk::ArcEndAngle(a, b, startAngle, length, *endAngle) ? VQ_RESULT_OK
                                                                             : VQ_RESULT_FAILED;
    });
}

extern "C" VQAPI_EXPORT int VQ_Math_FindThetaForArcLength(double length, double a, double b,
                                                          double* theta)
{
    return Compute([&] {
        // The same finiteness and reachability checks as the end-angle search; *theta is handed to
        // the walk directly.
        if (theta == nullptr || !std::isfinite(a) || !std::isfinite(b) ||
            !std::isfinite(length) || !vqapi::walk::Reachable(a, b, length))
            return VQ_RESULT_FAILED;
        return vqapi::walk::ThetaForArcLength(length, a, b, *theta) ? VQ_RESULT_OK
                                                                    : VQ_RESULT_FAILED;
    });
}

extern "C" VQAPI_EXPORT int VQ_Math_GetEllipseEDCutPoints(double a, double b, double* points,
                                                          int count, int counterClockwise)
{
    return Compute([&] {
        // Only a null buffer is refused here; what count allows and how many values land in points
        // are left to CutPoints.
        if (points == nullptr)
            return VQ_RESULT_FAILED;
        return vqapi::walk::CutPoints(a, b, points, count, counterClockwise) ? VQ_RESULT_OK
                                                                             : VQ_RESULT_FAILED;
    });
}
