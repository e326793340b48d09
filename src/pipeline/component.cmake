orvane_component(pipeline
  SOURCES
    pipeline/elevation_interpolator.cpp
    pipeline/frame_assembler.cpp
    pipeline/frame_subscription.cpp
    pipeline/halvex_receiver.cpp
    pipeline/heartbeat_gate.cpp
    pipeline/stream_sources.cpp
    pipeline/neighbour_lanes.cpp
    pipeline/peak_combiner.cpp
    pipeline/peak_dump_tee.cpp
    pipeline/peak_sequencer.cpp
    pipeline/points_pipeline.cpp
    pipeline/spatial_outlier_filter.cpp
  DEPS orvane_pipeline_dsp orvane_capture orvane_sensor orvane_config orvane_net orvane_frame)
# Highway is needed by the neighbour lanes alone (its compile definition goes to that file
# only). That file must round exactly as the scalar point arithmetic does: no fused
# multiply-adds.
target_link_libraries(orvane_pipeline PRIVATE $<LINK_ONLY:hwy::hwy>)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/neighbour_lanes.cpp
                            PROPERTIES COMPILE_OPTIONS -ffp-contract=off
                                       COMPILE_DEFINITIONS HWY_SHARED_DEFINE)
