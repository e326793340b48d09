# The point arithmetic (peaks to points, scalar and vector) and the mirror velocity table: a
# library of its own, so that the emulator synthesises peaks with the same arithmetic without
# linking the receiver and the pipeline stages.
orvane_component(pipeline_dsp
  SOURCES
    pipeline/dsp/mirror_velocity.cpp
    pipeline/dsp/point_generation.cpp
    pipeline/dsp/point_generation_simd.cpp
  DEPS orvane_sensor orvane_config orvane_protocol orvane_support)
# Highway is needed by the vector arithmetic alone (its compile definition goes to that file
# only). That file must round exactly as the scalar reference does: no fused multiply-adds.
target_link_libraries(orvane_pipeline_dsp PRIVATE $<LINK_ONLY:hwy::hwy>)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/point_generation_simd.cpp
                            PROPERTIES COMPILE_OPTIONS -ffp-contract=off
                                       COMPILE_DEFINITIONS HWY_SHARED_DEFINE)
