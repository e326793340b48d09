# bench/soak: sensor clients against emulators (in a child process) at the sensor's real rate,
# optionally with faults on a schedule; frames, counters against the emulators' reports, CPU,
# resident memory and descriptors over time (bench/README.md).
add_executable(soak ${CMAKE_CURRENT_LIST_DIR}/soak.cpp)
target_link_libraries(soak PRIVATE orvane_client orvane_fleet orvane_sim)
target_compile_options(soak PRIVATE ${ORVANE_WARNINGS})

# The command lines of every benchmark program: --help answers at once; SIGINT and SIGTERM end
# the soak and its emulators. `scripts/test --programs bench_cli` builds what they run.
set(bench_programs soak sim_cadence dds_bench dsp_bench frame_bench net_bench peak_dump_bench
                   pipeline_bench points_bench protocol_bench receiver_bench recording_bench)
add_custom_target(bench_cli DEPENDS ${bench_programs})
set(bench_program_files "")
foreach(p ${bench_programs})
  list(APPEND bench_program_files $<TARGET_FILE:${p}>)
endforeach()
add_test(NAME bench_cli.help
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/cli_test.sh help ${bench_program_files})
add_test(NAME bench_cli.soak_sigterm
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/cli_test.sh signal $<TARGET_FILE:soak> TERM)
add_test(NAME bench_cli.soak_sigint
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/cli_test.sh signal $<TARGET_FILE:soak> INT)
set_tests_properties(bench_cli.help bench_cli.soak_sigterm bench_cli.soak_sigint
                     PROPERTIES LABELS bench_cli TIMEOUT 60)
