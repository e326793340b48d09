# Data log reading (playback of .bin/.orvn files).
orvane_fuzzer(fuzz_datalog SOURCES datalog_fuzz.cpp DEPS orvane_recording)
# Cap'n Proto 0.9's headers need fuzz/capnp_clang_compat.h under clang 16 (see that file);
# frame.cmake forces it into the frame model's targets, this into recording's.
foreach(target orvane_recording fuzz_datalog)
  target_compile_options(${target} PRIVATE
    "SHELL:-include ${CMAKE_CURRENT_SOURCE_DIR}/capnp_clang_compat.h")
endforeach()
