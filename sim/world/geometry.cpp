/*
 * Stateless plane geometry, worked out directly from the coordinates. The polygon loops let j
 * trail i by one from the last point, so edge i ends at point i, the numbering that OutlineGrid
 * stores; with no points the loops do not run. signedDistance combines edgesOf, closestOnSegment
 * and insidePolygon.
 */
#include "geometry.h"

#include <algorithm>

namespace swarmlink::sim {

Vec2 closestOnSegment(Vec2 p, const Segment &s) {
  const Vec2 d = s.b - s.a;
  const double len2 = dot(d, d);
  // A segment of zero length has no direction to project on, so its point a is the answer.
  const double t = len2 > 0 ? std::clamp(dot(p - s.a, d) / len2, 0.0, 1.0) : 0.0;
  return s.a + d * t;
}

double raySegment(Vec2 origin, Vec2 dir, const Segment &s) {
  const Vec2 e = s.b - s.a;
  const double denom = cross(dir, e);
  // Parallel to the ray, or nearly so: a miss, even when the two lie on one line.
  if (std::abs(denom) < 1e-12) return kInfinity;
  const Vec2 w = s.a - origin;
  // Solves origin + dir * t = s.a + e * u. From (0, 0) along (1, 0) to the segment (5, -1)-(5, 1):
  // denom 2, t = 10 / 2 = 5, u = 1 / 2.
  const double t = cross(w, e) / denom;
  const double u = cross(w, dir) / denom;
  return t >= 0 && u >= 0 && u <= 1 ? t : kInfinity;
}

double rayCircle(Vec2 origin, Vec2 dir, Vec2 centre, double radius) {
  const Vec2 m = origin - centre;
  const double c = dot(m, m) - radius * radius;
  if (c <= 0) return 0;
  const double b = dot(m, dir);
  // Outside the circle and heading away from its centre.
  if (b > 0) return kInfinity;
  const double disc = b * b - c;
  if (disc < 0) return kInfinity;
  // The nearer root of t² + 2bt + c = 0, which needs a unit dir: centre 10 ahead, radius 2 gives b
  // = -10, c = 96, disc = 4 and distance 8.
  return -b - std::sqrt(disc);
}

bool insidePolygon(Vec2 p, const std::vector<Vec2> &points) {
  bool inside = false;
  for (std::size_t i = 0, j = points.size() - 1; i < points.size(); j = i++) {
    const Vec2 a = points[i], b = points[j];
    // Each edge crossed to the right of p flips the answer. The one-sided comparison counts a
    // shared vertex once and skips horizontal edges, which would divide by zero.
    if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) inside = !inside;
  }
  return inside;
}

double polygonArea(const std::vector<Vec2> &points) {
  double area = 0;
  for (std::size_t i = 0, j = points.size() - 1; i < points.size(); j = i++)
    area += cross(points[j], points[i]);
  // Positive for counter-clockwise vertices, negative for clockwise ones.
  return area / 2;
}

std::vector<Segment> edgesOf(const std::vector<Vec2> &points) {
  std::vector<Segment> edges;
  for (std::size_t i = 0, j = points.size() - 1; i < points.size(); j = i++)
    edges.push_back({points[j], points[i]});
  return edges;
}

bool contains(const Shape &shape, Vec2 p) {
  if (const auto *c = std::get_if<Circle>(&shape)) return length(p - c->centre) <= c->radius;
  return insidePolygon(p, std::get<Polygon>(shape).points);
}

double signedDistance(const Shape &shape, Vec2 p) {
  if (const auto *c = std::get_if<Circle>(&shape)) return length(p - c->centre) - c->radius;
  const auto &points = std::get<Polygon>(shape).points;
  double best = kInfinity;
  for (const auto &e : edgesOf(points)) best = std::min(best, length(p - closestOnSegment(p, e)));
  return insidePolygon(p, points) ? -best : best;
}

Polygon rectangle(Vec2 centre, double width, double height, double angleDeg) {
  const Vec2 u = unit(radians(angleDeg)) * (width / 2);
  const Vec2 v = unit(radians(angleDeg + 90)) * (height / 2);
  return {{centre - u - v, centre + u - v, centre + u + v, centre - u + v}};
}

} // namespace swarmlink::sim
