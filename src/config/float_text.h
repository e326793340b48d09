// Text forms of 32-bit floats used in configuration messages and debug forms. Both print the
// shortest digits that read back as the same float.
#pragma once

#include <string>

namespace orvane::config {

// Plain decimal, never an exponent, no fraction when there is none: 490000000, 0.25, 30,
// 0.0000006, NaN, inf, -inf. Used for values quoted in error messages.
std::string float_display(float v);

// Debug form: at least one decimal digit (1.0, 0.25, 150.0), exponent form for magnitudes
// below 1e-4 or from 1e16 on (6e-7, 1e16, 1.5e-5): NaN, inf, -inf as above.
std::string float_debug(float v);

}  // namespace orvane::config
