# The sensor's ego velocity from the Doppler of a frame's points, each point's velocity over
# ground and its static/moving label: frames in, results beside them.
orvane_component(motion
  SOURCES motion/ego_motion.cpp
  DEPS orvane_config orvane_frame orvane_support)
# The normal-equation sums are written as independent lanes for the vectoriser; let it use its
# full cost model at every optimisation level (the default build's -O2 only takes trivial loops)
# and if-convert the weights' selects (no code here reads floating-point exception flags).
set_source_files_properties(
  ${CMAKE_CURRENT_LIST_DIR}/ego_motion.cpp
  PROPERTIES COMPILE_OPTIONS "-ftree-vectorize;-fvect-cost-model=dynamic;-fno-trapping-math")
