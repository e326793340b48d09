# The fuzz targets in the normal build (included from tests/cpp/fuzz_smoke.cmake): each target's
# LLVMFuzzerTestOneInput linked with fuzz/replay_main.cpp, registered with CTest to run its
# seeds and a few seconds of mutated inputs, so every target keeps building and running
# without clang. fuzz_seed_capture rewrites the emulator-captured seeds (fuzz/README.md).
set(ORVANE_FUZZ_DIR ${PROJECT_SOURCE_DIR}/fuzz)

function(orvane_fuzz_smoke name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_smoke_${name} ${ORVANE_FUZZ_DIR}/replay_main.cpp ${ARG_SOURCES})
  target_link_libraries(fuzz_smoke_${name} PRIVATE ${ARG_DEPS})
  add_test(NAME fuzz_smoke.${name}
           COMMAND fuzz_smoke_${name} --seconds 3 --inputs 20000 ${ORVANE_FUZZ_DIR}/seeds/${name})
  set_tests_properties(fuzz_smoke.${name} PROPERTIES TIMEOUT 120 LABELS fuzz_smoke_${name})
endfunction()

orvane_fuzz_smoke(datagram SOURCES ${ORVANE_FUZZ_DIR}/datagram_fuzz.cpp DEPS orvane_protocol)
orvane_fuzz_smoke(frame SOURCES ${ORVANE_FUZZ_DIR}/frame_fuzz.cpp DEPS orvane_frame)
orvane_fuzz_smoke(datalog SOURCES ${ORVANE_FUZZ_DIR}/datalog_fuzz.cpp DEPS orvane_recording)
orvane_fuzz_smoke(config_json SOURCES ${ORVANE_FUZZ_DIR}/config_json_fuzz.cpp DEPS orvane_config)
orvane_fuzz_smoke(config_limits SOURCES ${ORVANE_FUZZ_DIR}/config_limits_fuzz.cpp
                  DEPS orvane_pipeline)
orvane_fuzz_smoke(point_stream SOURCES ${ORVANE_FUZZ_DIR}/point_stream_fuzz.cpp DEPS orvane_points)
orvane_fuzz_smoke(sdl SOURCES ${ORVANE_FUZZ_DIR}/sdl_fuzz.cpp DEPS orvane_sensor)
orvane_fuzz_smoke(capture SOURCES ${ORVANE_FUZZ_DIR}/capture_fuzz.cpp DEPS orvane_capture)

add_executable(fuzz_seed_capture ${ORVANE_FUZZ_DIR}/seed_capture.cpp)
target_link_libraries(fuzz_seed_capture PRIVATE orvane_sim orvane_sensor orvane_frame)
