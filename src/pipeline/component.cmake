orvane_component(pipeline
  SOURCES
    pipeline/dsp/mirror_velocity.cpp
    pipeline/dsp/point_generation.cpp
    pipeline/halvex_receiver.cpp
    pipeline/peak_combiner.cpp
    pipeline/peak_sequencer.cpp
  DEPS orvane_sensor orvane_client orvane_net)
