#pragma once
// H3 (version 4) cell index of a geographic point: latitude/longitude in degrees to the
// 64-bit index of the containing cell, resolutions 0 to 15, bit for bit as the H3 library.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "lib/error/error.hpp"

namespace h3 {

inline constexpr int kMaxResolution = 15;

// The library's refusals, with the H3 library's own descriptions as display text.
class Error final : public zv::ErrorObject {
 public:
  enum class Kind {
    LatLngDomain,  // latitude or longitude not finite
    ResDomain,     // resolution outside 0..15
    Failed,        // no valid cell was found (never expected for a finite point)
  };

  explicit Error(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string display() const override;
  std::string debug() const override;

  friend bool operator==(const Error& a, const Error& b) { return a.kind_ == b.kind_; }

 private:
  Kind kind_;
};

// Only non-finite coordinates are refused; range checks (|lat| <= 90, |lng| <= 180) are the
// caller's, any other finite value wraps around the sphere.
std::expected<std::uint64_t, Error> lat_lng_to_cell(double lat_deg, double lng_deg, int res);

// The cells of one point at resolutions first_res..last_res in that order; each equals
// lat_lng_to_cell at its resolution, but the projection onto the face is done once.
std::expected<std::vector<std::uint64_t>, Error> lat_lng_to_cells(double lat_deg, double lng_deg,
                                                                  int first_res, int last_res);

// Resolution read back from the index bits.
constexpr int get_resolution(std::uint64_t cell) { return static_cast<int>((cell >> 52) & 15); }

// Lower-case hexadecimal without leading zeros, as the H3 library writes an index.
std::string cell_to_string(std::uint64_t cell);

}  // namespace h3
