#pragma once
// The three written forms of a 64-bit float that the server functions use, all from the
// shortest digits that read back to the same value.

#include <string>

namespace zv::server_functions {

// Answers: 12.5, 3.0, 1e-7, 1e16, 0.0001; exponent form when the decimal point would stand
// more than 16 digits right or more than 5 places left of the digits. NaN and the infinities
// have no JSON form: the caller writes null.
std::string json_float(double value);

// Log lines and the location step's "{},{}" text: never an exponent, no fraction for whole
// numbers (3, 0.0000001, 100000000000000000000).
std::string plain_float(double value);

// Debug text: ".0" for whole numbers, exponent form below 1e-4 or from 1e16 on (1e-5, 1e16).
std::string debug_float(double value);

}  // namespace zv::server_functions
