# Data log reading (playback of .bin/.orvn files).
orvane_fuzzer(fuzz_datalog SOURCES datalog_fuzz.cpp DEPS orvane_recording)
