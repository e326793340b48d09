orvane_component(capture
  SOURCES capture/pcapng.cpp capture/capture_recorder.cpp capture/capture_description.cpp
          capture/replay_source.cpp
  DEPS orvane_recording orvane_sensor orvane_config orvane_protocol orvane_support)
target_link_libraries(orvane_capture PRIVATE nlohmann_json::nlohmann_json)
