orvane_component(capture
  SOURCES capture/pcapng.cpp
  DEPS orvane_support)
