// The numerical ellipse walks. Header-only so that the tests and the
// benchmark can run the one-walk-per-point division against the single walk
// the library uses, with the same arithmetic in the same order.
#pragma once

#include <cmath>

namespace vqapi::walk {

inline constexpr double kPi = 3.1415926;
inline constexpr double kStep = 0.001;

// A sum that has not grown for two full turns never will again: its chords
// have underflowed to nothing.
inline constexpr int kIdleLimit = 2 * 6284;

// The longest walk: 2^24 steps, about 2670 turns. A walk that needs more is
// refused rather than left running for hours (an end angle of 1e300 would
// never be reached at all).
inline constexpr long long kMaxSteps = 16777216;

inline double Circumference(double a, double b)
{
    const double h = 3 * ((a - b) * (a - b)) / ((a + b) * (a + b));
    return kPi * (a + b) * (1 + h / (10 + std::sqrt(4 - h)));
}

// Whether chords no longer than max(|a|, |b|) * step can reach length
// within the longest walk.
inline bool Reachable(double a, double b, double length)
{
    if (!(length > 0))
        return true;
    return length <= std::fmax(std::fabs(a), std::fabs(b)) * kStep * static_cast<double>(kMaxSteps);
}

inline double Chord(double px, double py, double x, double y)
{
    return std::sqrt((x - px) * (x - px) + (y - py) * (y - py));
}

// Chords from t0 up to the last step below t1, added to length.
// False when the angle stops advancing or the walk would be too long.
inline bool ArcLength(double a, double b, double t0, double t1, double& length)
{
    if (t1 > t0 && !((t1 - t0) / kStep <= static_cast<double>(kMaxSteps)))
        return false;
    double px = a * std::cos(t0);
    double py = b * std::sin(t0);
    double t = t0 + kStep;
    // Rounding of a large angle can make steps shorter than kStep: count them.
    long long steps = 0;
    while (t1 > t) {
        if (++steps > kMaxSteps)
            return false;
        const double x = a * std::cos(t);
        const double y = b * std::sin(t);
        length += Chord(px, py, x, y);
        px = x;
        py = y;
        const double next = t + kStep;
        if (next == t)
            return false;
        t = next;
    }
    return true;
}

// The walking angle one step past the point where the chords from t0 reach
// length. False when the sum stops growing before that, or would need more
// than the longest walk.
inline bool ArcEndAngle(double a, double b, double t0, double length, double& end)
{
    double px = a * std::cos(t0);
    double py = b * std::sin(t0);
    double t = t0 + kStep;
    double sum = 0;
    int idle = 0;
    long long steps = 0;
    while (sum < length) {
        if (++steps > kMaxSteps)
            return false;
        const double x = a * std::cos(t);
        const double y = b * std::sin(t);
        const double next = sum + Chord(px, py, x, y);
        idle = next == sum ? idle + 1 : 0;
        if (idle >= kIdleLimit)
            return false;
        sum = next;
        px = x;
        py = y;
        t += kStep;
    }
    end = t;
    return true;
}

// The arc-length walk from the point (a, 0). Targets handed to AdvanceTo in
// non-decreasing order give the same angles as fresh walks from 0, since the
// walk's sequence of sums does not depend on the target.
class ThetaWalk {
public:
    ThetaWalk(double a, double b) : a_(a), b_(b) {}

    // False when the sum stops growing before target, or the walk grows
    // longer than the longest walk.
    bool AdvanceTo(double target)
    {
        while (s_ < target) {
            if (++steps_ > kMaxSteps)
                return false;
            const double sa = a_ * std::sin(theta_);
            const double cb = b_ * std::cos(theta_);
            const double next = s_ + std::sqrt(sa * sa + cb * cb) * kStep;
            idle_ = next == s_ ? idle_ + 1 : 0;
            if (idle_ >= kIdleLimit)
                return false;
            s_ = next;
            theta_ = theta_ + kStep;
        }
        return true;
    }

    double Theta() const { return theta_; }

private:
    double a_;
    double b_;
    double theta_ = 0;
    double s_ = 0;
    int idle_ = 0;
    long long steps_ = 0;
};

inline bool ThetaForArcLength(double length, double a, double b, double& theta)
{
    ThetaWalk w(a, b);
    if (!w.AdvanceTo(length))
        return false;
    theta = w.Theta();
    return true;
}

inline bool CutPointsUsable(double a, double b, int count, double& step)
{
    if (count <= 0 || !std::isfinite(a) || !std::isfinite(b))
        return false;
    const double c = Circumference(a, b);
    if (!std::isfinite(c))
        return false;
    step = c / count;
    return Reachable(a, b, (count - 1) * step);
}

inline void StorePoint(double a, double b, double sign, double theta, double* point)
{
    point[0] = a * std::cos(theta);
    point[1] = sign * b * std::sin(theta);
}

// Every point from one walk, continued from target to target.
inline bool CutPoints(double a, double b, double* points, int count, int counterClockwise)
{
    double d = 0;
    if (!CutPointsUsable(a, b, count, d))
        return false;
    const double sign = counterClockwise != 0 ? 1.0 : -1.0;
    ThetaWalk w(a, b);
    for (int k = 0; k < count; ++k) {
        if (!w.AdvanceTo(k * d))
            return false;
        StorePoint(a, b, sign, w.Theta(), points + 2 * k);
    }
    return true;
}

// The arc-length walk written plainly, without the guards: the reference the
// single walk is checked against. Terminates only for usable ellipses.
inline double PlainThetaForArcLength(double length, double a, double b)
{
    double theta = 0;
    double s = 0;
    while (s < length) {
        s = s + std::sqrt((a * std::sin(theta)) * (a * std::sin(theta)) +
                          (b * std::cos(theta)) * (b * std::cos(theta))) *
                    kStep;
        theta = theta + kStep;
    }
    return theta;
}

// One fresh walk from 0 per point: the plain form, kept to check the single
// walk against.
inline bool CutPointsOneWalkPerPoint(double a, double b, double* points, int count,
                                     int counterClockwise)
{
    double d = 0;
    if (!CutPointsUsable(a, b, count, d))
        return false;
    const double sign = counterClockwise != 0 ? 1.0 : -1.0;
    for (int k = 0; k < count; ++k)
        StorePoint(a, b, sign, PlainThetaForArcLength(k * d, a, b), points + 2 * k);
    return true;
}

} // namespace vqapi::walk
