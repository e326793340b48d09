orvane_component(capture
  SOURCES capture/pcapng.cpp capture/capture_recorder.cpp
  DEPS orvane_recording orvane_support)
