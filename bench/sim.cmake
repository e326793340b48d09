add_executable(sim_cadence ${CMAKE_CURRENT_LIST_DIR}/sim_cadence.cpp)
target_link_libraries(sim_cadence PRIVATE orvane_sim orvane_protocol)
target_compile_definitions(sim_cadence PRIVATE HALVEX_SIM_PATH="$<TARGET_FILE:halvex-sim>")
add_dependencies(sim_cadence halvex-sim)
