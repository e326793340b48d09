orvane_component(sensor
  SOURCES sensor/sdl_status.cpp sensor/sensor_state.cpp
          sensor/task.cpp sensor/progress_notifier.cpp sensor/register_io.cpp
          sensor/sdl_manager.cpp sensor/time_sync.cpp sensor/comms_monitor.cpp
  DEPS orvane_protocol orvane_support orvane_asio)
