# Client configuration JSON (the strict reader behind HalvexConfig::from_json).
orvane_fuzzer(fuzz_config_json SOURCES config_json_fuzz.cpp DEPS orvane_config)
