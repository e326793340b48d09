# Frame and point-group parsing (frame log records, serialised frames, point-stream datagrams).
orvane_fuzzer(fuzz_frame SOURCES frame_fuzz.cpp DEPS orvane_frame)
# Cap'n Proto 0.9's headers need fuzz/capnp_clang_compat.h under clang 16 (see that file).
foreach(target orvane_schema orvane_frame fuzz_frame)
  target_compile_options(${target} PRIVATE
    "SHELL:-include ${CMAKE_CURRENT_SOURCE_DIR}/capnp_clang_compat.h")
endforeach()
