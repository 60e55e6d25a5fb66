// Plane geometry of the arena, in millimetres: points, circles and polygons, and the few queries
// that the physics, the sensors and the arena checks make of them.
#ifndef SWARMLINK_SIM_GEOMETRY_H
#define SWARMLINK_SIM_GEOMETRY_H

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <variant>
#include <vector>

namespace swarmlink::sim {

struct Vec2 {
  double x = 0;
  double y = 0;
  friend bool operator==(const Vec2 &, const Vec2 &) = default;
};

struct Circle {
  Vec2 centre;
  double radius = 0;
  friend bool operator==(const Circle &, const Circle &) = default;
};

// A simple polygon, vertices in order (either direction); need not be convex.
struct Polygon {
  std::vector<Vec2> points;
  friend bool operator==(const Polygon &, const Polygon &) = default;
};

using Shape = std::variant<Circle, Polygon>;

// A width x height rectangle centred on centre, turned counter-clockwise by angleDeg.
Polygon rectangle(Vec2 centre, double width, double height, double angleDeg = 0);

constexpr double kPi = std::numbers::pi;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

inline double radians(double degrees) { return degrees * kPi / 180; }
inline double degrees(double radians) { return radians * 180 / kPi; }

// An angle in degrees brought to (-180, 180].
inline double normaliseDeg(double a) {
  a = std::remainder(a, 360.0);
  return a <= -180 ? a + 360 : a;
}

inline Vec2 operator+(Vec2 a, Vec2 b) { return {a.x + b.x, a.y + b.y}; }
inline Vec2 operator-(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }
inline Vec2 operator*(Vec2 a, double k) { return {a.x * k, a.y * k}; }
inline double dot(Vec2 a, Vec2 b) { return a.x * b.x + a.y * b.y; }
inline double cross(Vec2 a, Vec2 b) { return a.x * b.y - a.y * b.x; }
// Millimetre-sized values: no overflow to guard against, and std::hypot costs several times more.
inline double length(Vec2 a) { return std::sqrt(a.x * a.x + a.y * a.y); }
inline Vec2 unit(double angle) { return {std::cos(angle), std::sin(angle)}; }
// v turned by the angle whose unit vector is by.
inline Vec2 turn(Vec2 v, Vec2 by) { return {v.x * by.x - v.y * by.y, v.x * by.y + v.y * by.x}; }

template <std::size_t N> std::array<Vec2, N> turns(const std::array<double, N> &degrees) {
  std::array<Vec2, N> result;
  for (std::size_t i = 0; i < N; ++i) result[i] = unit(radians(degrees[i]));
  return result;
}

inline bool finite(Vec2 p) { return std::isfinite(p.x) && std::isfinite(p.y); }

struct Segment {
  Vec2 a, b;
};

Vec2 closestOnSegment(Vec2 p, const Segment &s);
// Distance along the ray (origin, unit direction dir) to the segment, or infinity.
double raySegment(Vec2 origin, Vec2 dir, const Segment &s);
// Distance along the ray to the circle; 0 when the origin is inside it.
double rayCircle(Vec2 origin, Vec2 dir, Vec2 centre, double radius);
bool insidePolygon(Vec2 p, const std::vector<Vec2> &points);
double polygonArea(const std::vector<Vec2> &points);
std::vector<Segment> edgesOf(const std::vector<Vec2> &points);
bool contains(const Shape &shape, Vec2 p);
// Signed distance from p to the shape's outline: negative inside.
double signedDistance(const Shape &shape, Vec2 p);

} // namespace swarmlink::sim

#endif
