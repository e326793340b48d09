// OrvaneClient: the point-stream client over multicast, with the runtime it runs on.
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <pybind11/stl.h>

#include "points/points_client.h"
#include "support/runtime.h"
#include "python/common.h"

namespace orvane::python {

namespace {

using points::PointsClient;

class PyPointsClient {
 public:
  PyPointsClient(const std::string& bind_addr, const std::string& group_addr,
                 const std::string& interface_addr, std::optional<bool> filter_points,
                 std::optional<bool> use_msg_stamps, std::optional<bool> track_timing,
                 std::optional<bool> disable_spn) {
    auto runtime = Runtime::create();
    if (!runtime)
      raise_os_error(fmt::format("Failed to create runtime: {}", runtime.error().chain()));
    runtime_ = std::move(*runtime);
    auto client = PointsClient::create(
        runtime_->executor(),
        net::MulticastReceiverConfig::with_interface(bind_addr, group_addr, interface_addr),
        {.filter_points = filter_points.value_or(true),
         .use_msg_stamps = use_msg_stamps.value_or(false)},
        track_timing.value_or(false),
        points::make_point_group_handler(disable_spn.value_or(false)));
    if (!client) raise_os_error(fmt::format("Failed to create client: {}", client.error().chain()));
    client_ = std::move(*client);
  }

  PyPointsClient(const PyPointsClient&) = delete;
  PyPointsClient& operator=(const PyPointsClient&) = delete;

  // The client first (its task ends and the drops report is logged), then the runtime. Neither
  // needs Python, and joining the workers may take a moment.
  ~PyPointsClient() {
    py::gil_scoped_release release;
    client_.reset();
    runtime_.reset();
  }

  std::optional<PyFrame> try_receive_frame() {
    if (!client_->try_update_latest(scratch_)) return std::nullopt;
    return PyFrame(scratch_);
  }

 private:
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<PointsClient> client_;
  frame::OrvaneFrameWrapper scratch_;  // reused storage for the copy out of the latest slot
};

}  // namespace

void init_points(py::module_& m) {
  py::class_<PyPointsClient> cls(m, "OrvaneClient",
                                 "Python wrapper for PointsClient\n\n"
                                 "Provides simple interface for receiving frames over UDP");
  cls.def(py::init<const std::string&, const std::string&, const std::string&, std::optional<bool>,
                   std::optional<bool>, std::optional<bool>, std::optional<bool>>(),
          py::arg("bind_addr"), py::arg("group_addr"), py::arg("interface_addr"),
          py::arg("filter_points") = py::none(), py::arg("use_msg_stamps") = py::none(),
          py::arg("track_timing") = py::none(), py::arg("disable_spn") = py::none(),
          "Receive a point-stream device's frames from a multicast group.\n\n"
          "Args:\n"
          "    bind_addr: Local socket address to bind to (e.g., \"0.0.0.0:4444\")\n"
          "    group_addr: Multicast group address (e.g., \"224.0.0.0\")\n"
          "    interface_addr: Interface address (e.g., \"127.0.0.1\")\n"
          "    filter_points: Whether to filter out invalid points (default: true)\n"
          "    use_msg_stamps: Whether to use timestamps from received point groups [false = use "
          "system time] (default: false)\n"
          "    track_timing: Whether to collect statistics on packet timing and latency (default: "
          "false)\n"
          "    disable_spn: Whether to disable Single Point Noise filtering (default: false)\n\n"
          "Raises OSError when the runtime or the client (socket, group join) cannot be "
          "created.\n\n"
          "Warning: Do NOT set disable_spn=True with Halvex Dev Kit (Tarnwick) units!");
  cls.def("try_receive_frame", &PyPointsClient::try_receive_frame,
          "The latest complete frame as an OrvaneFrame if it was not returned before, else "
          "None. Never blocks. The stream's first frame is partial and never published, so "
          "frames appear from the second frame change on.");
}

}  // namespace orvane::python
