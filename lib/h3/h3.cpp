#include "lib/h3/h3.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "lib/h3/tables.hpp"

// Every floating-point expression below keeps the H3 library's order of operations; a
// reordering, a fused multiply-add or a "more precise" formula moves points near cell edges.

namespace h3 {

namespace {

using namespace detail;

struct Ijk {
  int i, j, k;
};

// A cell as (i, j) with k = 0. Adding one amount to i, j and k names the same cell, so the
// walk to resolution 0 works in this form and normalises only for the base-cell lookup.
struct Ij {
  int i, j;
};

// Local north and east of each face centre, for the tangent-plane azimuth.
struct FaceFrame {
  Vec3d north, east;
};

double dot(const Vec3d& a, const Vec3d& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Scales by the reciprocal of the norm, as the library does, not by division.
Vec3d normalized(const Vec3d& v) {
  double norm = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  double s = norm > 0 ? 1.0 / norm : 0.0;
  return {v.x * s, v.y * s, v.z * s};
}

std::array<FaceFrame, kNumFaces> make_face_frames() {
  std::array<FaceFrame, kNumFaces> frames{};
  for (int f = 0; f < kNumFaces; ++f) {
    const Vec3d& c = kFaceCenterPoint[f];
    Vec3d n = normalized({0.0 + (-c.z) * c.x, 0.0 + (-c.z) * c.y, 1.0 + (-c.z) * c.z});
    Vec3d e{n.y * c.z - n.z * c.y, n.z * c.x - n.x * c.z, n.x * c.y - n.y * c.x};
    frames[f] = {n, e};
  }
  return frames;
}

const std::array<FaceFrame, kNumFaces>& face_frames() {
  static const std::array<FaceFrame, kNumFaces> frames = make_face_frames();
  return frames;
}

// Into [0, 2π) with a single correction decided on the original value.
double pos_angle(double a) {
  double t = a < 0 ? a + kTwoPi : a;
  if (a >= kTwoPi) t -= kTwoPi;
  return t;
}

// A point seen from the centre of its nearest face: the face, the angular distance and the
// counter-clockwise angles from the Class II and Class III i-axes.
struct FacePoint {
  int face;
  bool at_centre;
  double tan_dist;
  double theta_even;
  double theta_odd;
};

FacePoint project(double lat, double lng) {
  double c = std::cos(lat);
  Vec3d p{std::cos(lng) * c, std::sin(lng) * c, std::sin(lat)};

  int face = 0;
  double best = 5.0;
  for (int f = 0; f < kNumFaces; ++f) {
    const Vec3d& fc = kFaceCenterPoint[f];
    double dx = fc.x - p.x;
    double dy = fc.y - p.y;
    double dz = fc.z - p.z;
    double d2 = dx * dx + dy * dy + dz * dz;
    if (d2 < best) {
      best = d2;
      face = f;
    }
  }

  FacePoint out{face, false, 0.0, 0.0, 0.0};
  double r = std::acos(1 - best * 0.5);
  if (r < kEpsilon) {
    out.at_centre = true;
    return out;
  }

  const Vec3d& fc = kFaceCenterPoint[face];
  const FaceFrame& frame = face_frames()[face];
  double t = dot(p, fc);
  Vec3d q = normalized({p.x + (-t) * fc.x, p.y + (-t) * fc.y, p.z + (-t) * fc.z});
  double az = std::atan2(dot(q, frame.east), dot(q, frame.north));

  out.theta_even = pos_angle(kFaceAxisAzI[face] - pos_angle(az));
  out.theta_odd = pos_angle(out.theta_even - kAp7RotRads);
  out.tan_dist = std::tan(r);
  return out;
}

// Every component >= 0 and the smallest 0.
Ijk normalized(Ij c) {
  int m = std::min(std::min(c.i, c.j), 0);
  return {c.i - m, c.j - m, -m};
}

// The containing cell of a hex-plane point (cell centres 1 apart), by hexagon rounding in
// the first quadrant and mirroring back.
Ij hex2d_to_ij(double x, double y) {
  double a1 = std::fabs(x);
  double a2 = std::fabs(y);
  double x2 = a2 * kRSin60;
  double x1 = a1 + x2 / 2.0;
  int m1 = static_cast<int>(x1);
  int m2 = static_cast<int>(x2);
  double r1 = x1 - m1;
  double r2 = x2 - m2;

  Ij h{0, 0};
  if (r1 < 0.5) {
    if (r1 < 1.0 / 3.0) {
      h.i = m1;
      h.j = r2 < (1.0 + r1) / 2.0 ? m2 : m2 + 1;
    } else {
      h.j = r2 < (1.0 - r1) ? m2 : m2 + 1;
      h.i = ((1.0 - r1) <= r2 && r2 < (2.0 * r1)) ? m1 + 1 : m1;
    }
  } else {
    if (r1 < 2.0 / 3.0) {
      h.j = r2 < (1.0 - r1) ? m2 : m2 + 1;
      h.i = ((2.0 * r1 - 1.0) < r2 && r2 < (1.0 - r1)) ? m1 : m1 + 1;
    } else {
      h.i = m1 + 1;
      h.j = r2 < (r1 / 2.0) ? m2 : m2 + 1;
    }
  }

  if (x < 0.0) h.i = h.j - h.i;
  if (y < 0.0) {
    h.i = h.i - h.j;
    h.j = -h.j;
  }
  return h;
}

// Nearest integer to n/7; n/7 is never within 1/14 of a half, so floor((n + 3) / 7) is it.
int round_div7(int n) {
  int q = n + 3;
  return (q >= 0 ? q : q - 6) / 7;
}

// kRotateCcw[n][d]: digit d turned n times by 60° counter-clockwise.
constexpr std::array<std::array<std::uint8_t, 8>, 6> make_rotations() {
  std::array<std::array<std::uint8_t, 8>, 6> t{};
  for (int d = 0; d < 8; ++d) t[0][d] = static_cast<std::uint8_t>(d);
  for (int n = 1; n < 6; ++n)
    for (int d = 0; d < 8; ++d) t[n][d] = kDigitRotate60Ccw[t[n - 1][d]];
  return t;
}
constexpr auto kRotateCcw = make_rotations();
static_assert(
    [] {
      for (int d = 0; d < 8; ++d)
        if (kRotateCcw[5][d] != kDigitRotate60Cw[d] || kDigitRotate60Ccw[kRotateCcw[5][d]] != d) return false;
      return true;
    }(),
    "five ccw turns are one cw turn, six are none");

// Digit of a child's offset (di, dj) from its parent's centre, at (di + 1) * 3 + (dj + 1):
// digit d is the unit vector (d >> 2 & 1, d >> 1 & 1, d & 1), here with k taken off i and j.
// The two offsets that are no unit vector read 7.
constexpr std::array<std::uint8_t, 9> make_offset_digits() {
  std::array<std::uint8_t, 9> t{7, 7, 7, 7, 7, 7, 7, 7, 7};
  for (int d = 0; d < 7; ++d) {
    int i = d >> 2 & 1, j = d >> 1 & 1, k = d & 1;
    t[(i - k + 1) * 3 + (j - k + 1)] = static_cast<std::uint8_t>(d);
  }
  return t;
}
constexpr auto kOffsetDigit = make_offset_digits();

constexpr std::uint64_t kModeAndDigits = (kCellMode << 59) | kH3Init;

std::expected<std::uint64_t, Error> ij_to_cell(int face, Ij cell, int res) {
  std::array<std::uint8_t, kMaxResolution + 1> digits{};
  for (int r = res; r >= 1; --r) {
    // The parent in the coarser grid and its centre back in this one: Class III children
    // (odd r) turn one way, Class II the other.
    Ij parent;
    Ij centre;
    if (r & 1) {
      parent = {round_div7(3 * cell.i - cell.j), round_div7(cell.i + 2 * cell.j)};
      centre = {2 * parent.i + parent.j, 3 * parent.j - parent.i};
    } else {
      parent = {round_div7(2 * cell.i + cell.j), round_div7(3 * cell.j - cell.i)};
      centre = {3 * parent.i - parent.j, parent.i + 2 * parent.j};
    }
    unsigned di = static_cast<unsigned>(cell.i - centre.i + 1);
    unsigned dj = static_cast<unsigned>(cell.j - centre.j + 1);
    if (di > 2 || dj > 2 || kOffsetDigit[di * 3 + dj] == 7) return std::unexpected(Error(Error::Kind::Failed));
    digits[r] = kOffsetDigit[di * 3 + dj];
    cell = parent;
  }

  Ijk ijk = normalized(cell);
  if (ijk.i > kMaxFaceCoord || ijk.j > kMaxFaceCoord || ijk.k > kMaxFaceCoord)
    return std::unexpected(Error(Error::Kind::Failed));
  const BaseCellRotation& home = kFaceIjkBaseCells[face][ijk.i][ijk.j][ijk.k];
  const BaseCellData& base = kBaseCells[home.base_cell];

  // All rotations act on every digit alike, so only the leading digit is followed here and
  // the summed turn is applied once at the end.
  int turns = home.ccw_rot60;
  if (base.is_pentagon) {
    int lead = 0;
    for (int r = 1; r <= res && lead == 0; ++r) lead = digits[r];
    turns = 0;
    if (lead == 1) {
      // Out of the deleted k-axis sub-sequence.
      bool cw = face == base.cw_offset_faces[0] || face == base.cw_offset_faces[1];
      turns = cw ? 5 : 1;
      lead = kRotateCcw[turns][lead];
    }
    for (int n = 0; n < home.ccw_rot60; ++n) {
      lead = kDigitRotate60Ccw[lead];
      ++turns;
      if (lead == 1) {
        lead = kDigitRotate60Ccw[lead];
        ++turns;
      }
    }
    turns %= 6;
  }

  std::uint64_t index = kModeAndDigits | (static_cast<std::uint64_t>(res) << 52) |
                        (static_cast<std::uint64_t>(home.base_cell) << 45);
  const auto& rotate = kRotateCcw[turns];
  for (int r = 1; r <= res; ++r) {
    int shift = 3 * (kMaxResolution - r);
    index &= ~(std::uint64_t{7} << shift);
    index |= static_cast<std::uint64_t>(rotate[digits[r]]) << shift;
  }
  return index;
}

std::expected<std::uint64_t, Error> face_point_to_cell(const FacePoint& fp, double rho, int res) {
  Ij cell{0, 0};
  if (!fp.at_centre) {
    double theta = (res & 1) ? fp.theta_odd : fp.theta_even;
    cell = hex2d_to_ij(rho * std::cos(theta), rho * std::sin(theta));
  }
  return ij_to_cell(fp.face, cell, res);
}

bool valid_res(int res) { return res >= 0 && res <= kMaxResolution; }

// One multiplication by the double nearest π/180; finiteness is judged on the radians.
std::expected<FacePoint, Error> project_degrees(double lat_deg, double lng_deg) {
  double lat = lat_deg * kPi180;
  double lng = lng_deg * kPi180;
  if (!std::isfinite(lat) || !std::isfinite(lng)) return std::unexpected(Error(Error::Kind::LatLngDomain));
  return project(lat, lng);
}

}  // namespace

std::string Error::display() const {
  switch (kind_) {
    case Kind::LatLngDomain: return "Latitude or longitude arguments were outside of acceptable range";
    case Kind::ResDomain: return "Resolution argument was outside of acceptable range";
    case Kind::Failed: break;
  }
  return "The operation failed but a more specific error is not available";
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::LatLngDomain: return "LatLngDomain";
    case Kind::ResDomain: return "ResDomain";
    case Kind::Failed: break;
  }
  return "Failed";
}

std::expected<std::uint64_t, Error> lat_lng_to_cell(double lat_deg, double lng_deg, int res) {
  if (!valid_res(res)) return std::unexpected(Error(Error::Kind::ResDomain));
  auto projected = project_degrees(lat_deg, lng_deg);
  if (!projected) return std::unexpected(projected.error());
  const FacePoint& fp = *projected;
  double rho = fp.tan_dist * kInvRes0UGnomonic;
  for (int r = 0; r < res; ++r) rho = rho * kSqrt7;
  return face_point_to_cell(fp, rho, res);
}

std::expected<std::vector<std::uint64_t>, Error> lat_lng_to_cells(double lat_deg, double lng_deg,
                                                                  int first_res, int last_res) {
  if (!valid_res(first_res) || !valid_res(last_res) || first_res > last_res)
    return std::unexpected(Error(Error::Kind::ResDomain));
  auto projected = project_degrees(lat_deg, lng_deg);
  if (!projected) return std::unexpected(projected.error());
  const FacePoint& fp = *projected;
  std::vector<std::uint64_t> cells;
  cells.reserve(static_cast<std::size_t>(last_res - first_res + 1));
  // The same chain of multiplications as one resolution at a time, so the same doubles.
  double rho = fp.tan_dist * kInvRes0UGnomonic;
  for (int r = 0; r < first_res; ++r) rho = rho * kSqrt7;
  for (int res = first_res; res <= last_res; ++res) {
    auto cell = face_point_to_cell(fp, rho, res);
    if (!cell) return std::unexpected(cell.error());
    cells.push_back(*cell);
    rho = rho * kSqrt7;
  }
  return cells;
}

std::string cell_to_string(std::uint64_t cell) {
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[16];
  int n = 16;
  do {
    buf[--n] = kHex[cell & 15];
    cell >>= 4;
  } while (cell != 0);
  return std::string(buf + n, buf + 16);
}

}  // namespace h3
