orvane_component(sensor
  SOURCES sensor/sdl_status.cpp sensor/sensor_state.cpp
  DEPS orvane_protocol)
