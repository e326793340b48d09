# Point-stream reception: PointGroup datagrams through the point-stream client's assembler.
orvane_fuzzer(fuzz_point_stream SOURCES point_stream_fuzz.cpp DEPS orvane_points)
# Cap'n Proto 0.9's headers need fuzz/capnp_clang_compat.h under clang 16 (see that file).
foreach(target orvane_points fuzz_point_stream)
  target_compile_options(${target} PRIVATE
    "SHELL:-include ${CMAKE_CURRENT_SOURCE_DIR}/capnp_clang_compat.h")
endforeach()
