# The emulators that stand in for the sensor and for point-stream devices in tests, benchmarks
# and demos: orvane::sim, used in-process and by tools/halvex-sim and tools/pointstream-sim.
find_package(nlohmann_json CONFIG REQUIRED GLOBAL)

orvane_component(sim
  SOURCES sim/scene.cpp sim/synth.cpp sim/truth.cpp sim/firmware.cpp sim/sensor_model.cpp sim/udp_socket.cpp
          sim/halvex_sim.cpp sim/report.cpp sim/pointstream_sim.cpp
  DEPS orvane_capture orvane_frame orvane_sensor orvane_protocol orvane_support Threads::Threads)
target_link_libraries(orvane_sim PRIVATE nlohmann_json::nlohmann_json)
