# Point-stream reception: PointGroup datagrams through the point-stream client's assembler.
orvane_fuzzer(fuzz_point_stream SOURCES point_stream_fuzz.cpp DEPS orvane_points)
