orvane_component(pipeline
  SOURCES
    pipeline/dsp/mirror_velocity.cpp
    pipeline/dsp/point_generation.cpp
    pipeline/elevation_interpolator.cpp
    pipeline/frame_assembler.cpp
    pipeline/frame_subscription.cpp
    pipeline/halvex_receiver.cpp
    pipeline/peak_combiner.cpp
    pipeline/peak_dump_tee.cpp
    pipeline/peak_sequencer.cpp
    pipeline/points_pipeline.cpp
    pipeline/spatial_outlier_filter.cpp
  DEPS orvane_sensor orvane_config orvane_net orvane_frame)
