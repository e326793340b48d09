// OrvaneFrame: the frame's header fields and its points as new NumPy arrays.
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "frame/test_frame.h"
#include "python/common.h"

namespace orvane::python {

namespace {

using frame::OrvaneFrameWrapper;
using frame::PointDataWrapper;

// 180 / pi in single precision. Spherical multiplies both angles by it when degrees are asked for:
// 1.5707964 * 57.29578 gives 90.
constexpr float kRadToDeg = 57.29578f;

// Straight-line distance from the origin, in the unit of x, y and z: (3, 4, 0) gives 5. Spherical
// and SpecialTest share it, so both report the same range for a point.
float range_of(const PointDataWrapper& p) { return std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z); }

// Angle in the x-y plane in radians, from -pi to pi: 0 along +x and positive towards +y, so x = 0,
// y = 2 gives about 1.5708. atan2 takes the quadrant from both signs and accepts x = 0, where y /
// x would divide by zero.
float azimuth_of(const PointDataWrapper& p) { return std::atan2(p.y, p.x); }

// Angle above the x-y plane in radians, negative below it. It is measured against the horizontal
// distance h: (3, 4, 5) has h = 5 and gives atan2(5, 5), about 0.785.
float elevation_of(const PointDataWrapper& p) {
  const float h = std::sqrt(p.x * p.x + p.y * p.y);
  if (h >= 1e-10f) return std::atan2(p.z, h);
  // From here on the point lies on the vertical axis to within 1e-10. If z is as small, the point
  // is the origin, which has no direction, and 0 is returned by convention. Otherwise it is
  // straight up or down: (0, 0, 2) gives +pi/2 and (0, 0, -2) gives -pi/2.
  if (std::abs(p.z) < 1e-10f) return 0.0f;
  return p.z > 0 ? 1.5707964f : -1.5707964f;
}

// Writes the k columns of one point to `row`.
struct Xyz {
  // to_array() uses k both for the array shape and for the step from row to row, so operator()
  // must write exactly k floats. Fewer would leave uninitialised values in the result; more would
  // spill into the next row or past the end of the buffer.
  static constexpr std::size_t k = 3;
  void operator()(const PointDataWrapper& p, float* row) const {
    row[0] = p.x;
    row[1] = p.y;
    row[2] = p.z;
  }
};
// The column order is repeated by hand in xyzv_columns() and in the docstring of xyzv(), so a
// change here has to be made there too. The same pairing holds for the other column types.
struct Xyzv {
  static constexpr std::size_t k = 4;
  void operator()(const PointDataWrapper& p, float* row) const {
    row[0] = p.x;
    row[1] = p.y;
    row[2] = p.z;
    row[3] = p.radial_vel;
  }
};
// The one column type with state: `scale` is chosen per call from the `degrees` argument and
// applies to the two angles, never to range or velocity.
template <bool kWithVelocity>
struct Spherical {
  static constexpr std::size_t k = kWithVelocity ? 4 : 3;
  float scale = 1.0f;
  void operator()(const PointDataWrapper& p, float* row) const {
    row[0] = range_of(p);
    row[1] = azimuth_of(p) * scale;
    row[2] = elevation_of(p) * scale;
    // Without velocity k is 3 and row[3] already belongs to the next point, so this write must not
    // exist in that variant.
    if constexpr (kWithVelocity) row[3] = p.radial_vel;
  }
};
template <bool kExtended>
struct Points {
  // The extended layout only appends: columns 0 to 6 are the same in both variants, so code that
  // indexes points() also works on points_extended().
  static constexpr std::size_t k = kExtended ? 11 : 7;
  void operator()(const PointDataWrapper& p, float* row) const {
    row[0] = p.x;
    row[1] = p.y;
    row[2] = p.z;
    row[3] = p.radial_vel;
    row[4] = p.snr_linear;
    // float32 holds whole numbers exactly only up to 16,777,216; larger nanosecond counts are
    // rounded to a neighbouring value. The same goes for point_index below.
    row[5] = static_cast<float>(p.nanosecs_since_frame);
    // The reason code is at most 65535 and therefore exact as a float, so Python code may compare
    // this column with == (1.0 for a valid point).
    row[6] = static_cast<float>(static_cast<std::uint16_t>(p.drop_reason));
    if constexpr (kExtended) {
      row[7] = p.calibrated_reflectance;
      row[8] = p.noise_mean_estimate;
      row[9] = p.min_ramp_snr;
      row[10] = static_cast<float>(p.point_index);
    }
  }
};
// The two grid indices become floats to share one array with the measured values; a caller who
// wants to index with them has to convert them back to integers.
struct SpecialTest {
  static constexpr std::size_t k = 5;
  void operator()(const PointDataWrapper& p, float* row) const {
    row[0] = static_cast<float>(p.azimuth_index());
    row[1] = static_cast<float>(p.elevation_index());
    row[2] = range_of(p);
    row[3] = p.radial_vel;
    row[4] = p.snr_linear;
  }
};

// A new (N, k) float32 array, one row per point (every point, or the valid ones only).
template <typename Columns>
py::array_t<float> to_array(const OrvaneFrameWrapper& f, bool valid_only, Columns columns = {}) {
  const std::vector<PointDataWrapper>& points = f.points;
  // The row count is fixed before anything is written, so n_valid_points() has to agree with the
  // number of points that pass is_valid() in the loop below.
  const std::size_t n = valid_only ? f.n_valid_points() : points.size();
  // The memory is not cleared; the loop fills every row. A frame without matching points gives
  // shape (0, k), so the column count stays usable for callers.
  py::array_t<float> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(Columns::k)});
  float* row = out.mutable_data();
  for (const PointDataWrapper& p : points) {
    if (valid_only && !p.is_valid()) continue;
    columns(p, row);
    // The row pointer moves only for points that were written, so valid rows are packed without
    // gaps and keep their order in the frame.
    row += Columns::k;
  }
  return out;
}

// None counts as false: angles stay in radians and the factor is 1.
float angle_scale(std::optional<bool> degrees) {
  return degrees.value_or(false) ? kRadToDeg : 1.0f;
}

// For example, 12 s and 500,000,000 ns give 12.5. A double near present-day epoch seconds resolves
// about 0.24 microseconds, so the last nanosecond digits of the header are not preserved.
double timestamp_of(const OrvaneFrameWrapper& f) {
  return static_cast<double>(f.header.timestamp_seconds) +
         static_cast<double>(f.header.timestamp_nanoseconds) / 1e9;
}

std::vector<std::string> names(std::initializer_list<const char*> list) {
  return {list.begin(), list.end()};
}

const char* const kSphericalDoc =
    "Range (m), azimuth and elevation; angles in radians, or in degrees when `degrees` is true.";

}  // namespace

// Registers the class. The accessors dereference `f.frame` without a check, so a PyFrame must
// always hold a non-null pointer.
void declare_frame(py::module_& m) {
  py::class_<PyFrame> cls(m, "OrvaneFrame", "Python-exposed frame containing point cloud data");

  cls.def(py::init<>(), "An empty frame: every header field zero, empty config text, no points.");
  cls.def_property_readonly(
      "frame_index", [](const PyFrame& f) { return f.frame->header.frame_index; },
      "Frame index from the header.");
  cls.def_property_readonly(
      "timestamp", [](const PyFrame& f) { return timestamp_of(*f.frame); },
      "Frame time stamp in seconds since the Unix epoch (seconds + nanoseconds / 1e9).");
  cls.def_property_readonly(
      "device_id", [](const PyFrame& f) { return f.frame->device_id(); },
      "Device ID text, such as SIM-001.");
  cls.def_property_readonly(
      "n_points", [](const PyFrame& f) { return f.frame->n_points(); }, "Number of points.");
  cls.def_property_readonly(
      "n_valid_points", [](const PyFrame& f) { return f.frame->n_valid_points(); },
      "Number of valid points (drop_reason 1, Success).");

  // Every array method has a valid_ twin computed over the valid points only.
  auto both = [&cls](const char* name, const char* valid_name, auto columns, const char* doc) {
    using Columns = decltype(columns);
    // The column types passed to `both` have no state, so only their type is used and to_array()
    // makes its own instance on each call.
    cls.def(
        name, [](const PyFrame& f) { return to_array<Columns>(*f.frame, false); }, doc);
    cls.def(
        valid_name, [](const PyFrame& f) { return to_array<Columns>(*f.frame, true); }, doc);
  };
  both("xyz", "valid_xyz", Xyz{}, "(N, 3) float32 array: x, y, z in metres.");
  both("xyzv", "valid_xyzv", Xyzv{}, "(N, 4) float32 array: x, y, z, radial_vel.");
  both("points", "valid_points", Points<false>{},
       "(N, 7) float32 array: x, y, z, radial_vel, snr_linear, nanosecs_since_frame, "
       "drop_reason.");
  both("points_extended", "valid_points_extended", Points<true>{},
       "(N, 11) float32 array: the seven columns of points(), then calibrated_reflectance, "
       "noise_mean_estimate, min_ramp_snr, point_index.");
  both("special_test", "valid_special_test", SpecialTest{},
       "(N, 5) float32 array: azimuth index, elevation index, range, radial_vel, snr_linear.");

  auto spherical = [&cls](const char* name, const char* valid_name, auto columns) {
    using Columns = decltype(columns);
    // One pass registers the plain method, the other its valid_ twin. `valid_only` is captured by
    // value because the lambda outlives the loop.
    for (bool valid_only : {false, true}) {
      cls.def(
          valid_only ? valid_name : name,
          [valid_only](const PyFrame& f, std::optional<bool> degrees) {
            return to_array(*f.frame, valid_only, Columns{angle_scale(degrees)});
          },
          py::arg("degrees") = py::none(), kSphericalDoc);
    }
  };
  spherical("spherical", "valid_spherical", Spherical<false>{});
  spherical("spherical_v", "valid_spherical_v", Spherical<true>{});

  cls.def(
      "valid_mask",
      [](const PyFrame& f) {
        const auto& points = f.frame->points;
        // One entry per point in frame order, so the mask lines up with the rows of the unfiltered
        // arrays: points()[valid_mask()] selects the rows of valid_points().
        py::array_t<bool> out(static_cast<py::ssize_t>(points.size()));
        bool* v = out.mutable_data();
        for (const PointDataWrapper& p : points) *v++ = p.is_valid();
        return out;
      },
      "(N,) bool array: true where the point is valid (drop_reason 1).");

  cls.def(
      "describe",
      [](const PyFrame& f) {
        // py::print writes through Python's sys.stdout, so a redirected or captured stdout
        // receives the text. The empty `end` keeps print from adding a newline of its own.
        py::print(f.frame->info(), py::arg("end") = "", py::arg("flush") = true);
      },
      "Print a summary of the frame (header, versions, the first five points) to standard "
      "output.");
  cls.def("__repr__", [](const PyFrame& f) {
    return fmt::format("OrvaneFrame(frame_index={}, n_points={}, n_valid={}, timestamp={:.6f})",
                       f.frame->header.frame_index, f.frame->n_points(), f.frame->n_valid_points(),
                       timestamp_of(*f.frame));
  });

  cls.def_static(
      "xyz_columns",
      [] {
        return names({"x", "y", "z"});
      },
      "Column names of xyz().");
  cls.def_static(
      "xyzv_columns",
      [] {
        return names({"x", "y", "z", "radial_vel"});
      },
      "Column names of xyzv().");
  cls.def_static(
      "spherical_columns",
      [] {
        return names({"range", "azimuth", "elevation"});
      },
      "Column names of spherical().");
  cls.def_static(
      "spherical_v_columns",
      [] {
        return names({"range", "azimuth", "elevation", "radial_vel"});
      },
      "Column names of spherical_v().");
  cls.def_static(
      "points_columns",
      [] {
        return names(
            {"x", "y", "z", "radial_vel", "snr_linear", "nanosecs_since_frame", "drop_reason"});
      },
      "Column names of points().");
  cls.def_static(
      "points_extended_columns",
      [] {
        return names({"x", "y", "z", "radial_vel", "snr_linear", "nanosecs_since_frame",
                      "drop_reason", "calibrated_reflectance", "noise_mean_estimate",
                      "min_ramp_snr", "point_index"});
      },
      "Column names of points_extended().");
  cls.def_static(
      "special_test_columns",
      [] {
        // These names are shorter than the field names used elsewhere: "doppler" is the radial_vel
        // column and "snr" is snr_linear.
        return names({"azimuth_idx", "elevation_idx", "range", "doppler", "snr"});
      },
      "Column names of special_test().");
}

void define_frame_functions(py::module_& m) {
  m.def(
      "create_default_frame", [] { return PyFrame(); },
      "Create a default, empty OrvaneFrame for Python");
  // Every argument is optional, and passing None means the same as leaving it out; the defaults
  // are filled in below. With all of them, 32 * 720 = 23,040 points result.
  m.def(
      "create_test_frame",
      [](std::optional<std::int64_t> timestamp_seconds,
         std::optional<std::int32_t> timestamp_nanoseconds,
         std::optional<std::uint32_t> frame_index, std::optional<std::uint32_t> elevations,
         std::optional<std::uint32_t> azimuths, std::optional<float> range,
         std::optional<bool> drop_center) {
        frame::TestFrameOptions o;
        o.timestamp_seconds = timestamp_seconds.value_or(0);
        o.timestamp_nanoseconds = timestamp_nanoseconds.value_or(0);
        o.frame_index = frame_index.value_or(0);
        o.elevations = elevations.value_or(32);
        o.azimuths = azimuths.value_or(720);
        o.range = range.value_or(10.0f);
        o.drop_center = drop_center.value_or(false);
        auto f = frame::create_test_frame(o);
        // raise_value_error() does not return, so the dereference below is reached only with a
        // frame present.
        if (!f) raise_value_error(f.error().chain());
        return PyFrame(std::move(*f));
      },
      py::arg("timestamp_seconds") = py::none(), py::arg("timestamp_nanoseconds") = py::none(),
      py::arg("frame_index") = py::none(), py::arg("elevations") = py::none(),
      py::arg("azimuths") = py::none(), py::arg("range") = py::none(),
      py::arg("drop_center") = py::none(),
      "Create a synthetic frame from device SIM-001: a curved wall at `range` metres (default "
      "10.0) seen over 90 degrees of azimuth and 45 degrees of elevation, `elevations` lines "
      "(default 32) of `azimuths` points each (default 720), elevation line by elevation line. "
      "With `drop_center` the points within 5.625 degrees of elevation and 11.25 degrees of "
      "azimuth of the centre are invalid (drop_reason 21). Raises ValueError for more than 4096 "
      "elevations (\"Elevation must be less than 4096\").");
}

}  // namespace orvane::python
