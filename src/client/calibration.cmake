# Calibration and diagnostics of the client library (included from component.cmake after
# orvane_client is declared): background-noise calibration with the factory whitening masks, and
# the peak dump.
#
# The factory masks (10 units × 32 768 bytes) are generated at build time by whiten_mask_gen from
# its mask model and compiled into orvane_client as read-only data. When cross-compiling, build
# whiten_mask_gen for the build machine first and pass it as ORVANE_HOST_WHITEN_MASK_GEN.
set(ORVANE_WHITEN_MASK_DATA ${CMAKE_CURRENT_BINARY_DIR}/client/whiten_mask_data.cpp)
if(CMAKE_CROSSCOMPILING)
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
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/client
  COMMAND ${whiten_mask_gen} ${ORVANE_WHITEN_MASK_DATA}
  DEPENDS ${whiten_mask_gen}
  COMMENT "Generating the factory whitening masks")

target_sources(orvane_client PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/background_noise.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peak_dump_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peaks_dumper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/whiten_mask.cpp
  ${ORVANE_WHITEN_MASK_DATA})
target_link_libraries(orvane_client PUBLIC orvane_recording)
