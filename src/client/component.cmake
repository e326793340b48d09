# The sensor client: HalvexClient, the handle that owns it with its runtime, and the push
# destination. It ties the pipeline, the sensor-control tasks, calibration and the peak dump
# together over one lifecycle.
orvane_component(client
  SOURCES
    client/halvex_client.cpp
    client/halvex_client_calibration.cpp
    client/halvex_client_handle.cpp
    client/push_destination.cpp
    client/capture_replay.cpp
    client/stream_capture.cpp
  DEPS orvane_config orvane_support orvane_net orvane_sensor orvane_pipeline orvane_calibration
       orvane_peakdump orvane_recording orvane_capture orvane_motion)
