# Background-noise calibration: the jobs that restore the factory whitening masks or refine them
# from measured noise, and the factory masks themselves.
#
# The factory masks (10 units × 32 768 bytes) are modelled, not measured: whiten_mask_gen
# generates them at build time from its mask model, and they are compiled into
# orvane_calibration as read-only data. When cross-compiling, the generator built for the target
# runs in the toolchain's emulator (CMAKE_CROSSCOMPILING_EMULATOR); without one, build
# whiten_mask_gen for the build machine first and pass it as ORVANE_HOST_WHITEN_MASK_GEN.
set(ORVANE_WHITEN_MASK_DATA ${CMAKE_CURRENT_BINARY_DIR}/calibration/whiten_mask_data.cpp)
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  if(NOT ORVANE_HOST_WHITEN_MASK_GEN)
    message(FATAL_ERROR "cross-compiling: set ORVANE_HOST_WHITEN_MASK_GEN to a whiten_mask_gen built for this machine")
  endif()
  set(whiten_mask_gen ${ORVANE_HOST_WHITEN_MASK_GEN})
else()
  add_executable(orvane_whiten_mask_gen ${CMAKE_CURRENT_LIST_DIR}/whiten_mask_gen.cpp)
  target_compile_options(orvane_whiten_mask_gen PRIVATE ${ORVANE_WARNINGS})
  set(whiten_mask_gen orvane_whiten_mask_gen)
endif()
add_custom_command(
  OUTPUT ${ORVANE_WHITEN_MASK_DATA}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/calibration
  COMMAND ${whiten_mask_gen} ${ORVANE_WHITEN_MASK_DATA}
  DEPENDS ${whiten_mask_gen}
  COMMENT "Generating the factory whitening masks")

orvane_component(calibration
  SOURCES calibration/background_noise.cpp calibration/whiten_mask.cpp ${ORVANE_WHITEN_MASK_DATA}
  DEPS orvane_sensor orvane_pipeline orvane_protocol orvane_support orvane_asio)
