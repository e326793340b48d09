# The sensor client: the C++ handle against the emulator (lifecycle, frames, refusals), and the
# whole C client family from a plain C program linked against liborvane.so (tests/e2e).
orvane_test(client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_test.cpp
            DEPS orvane_client orvane_sim orvane)
target_include_directories(client_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)

# The C program sees only the public header and the shared library.
add_executable(client_c_e2e ${PROJECT_SOURCE_DIR}/tests/e2e/client_c_e2e.c)
target_link_libraries(client_c_e2e PRIVATE orvane)
target_include_directories(client_c_e2e PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
set_target_properties(client_c_e2e PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON)
target_compile_options(client_c_e2e PRIVATE -Wall -Wextra -Werror -pedantic)

# Every function of the C interface from one C11 program linked only to liborvane.so, against
# halvex-sim (IPv6 command address) and pointstream-sim on loopback: about 3 s.
add_executable(c_interface_e2e ${PROJECT_SOURCE_DIR}/tests/e2e/c_interface_e2e.c)
target_link_libraries(c_interface_e2e PRIVATE orvane)
target_include_directories(c_interface_e2e PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
set_target_properties(c_interface_e2e PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON)
target_compile_options(c_interface_e2e PRIVATE -Wall -Wextra -Werror -pedantic)
add_dependencies(c_interface_e2e halvex-sim pointstream-sim)
orvane_program_path(halvex_sim_run halvex-sim)
orvane_program_path(pointstream_sim_run pointstream-sim)
# Under ThreadSanitizer or an emulator the client cannot keep up with the sensor's real rate:
# the emulator runs at a fifth of it (tests/support/sanitizer.h).
set(orvane_emulator_rate 1)
if(ORVANE_SANITIZE STREQUAL "thread" OR ORVANE_EMULATED)
  set(orvane_emulator_rate 0.2)
endif()
add_test(NAME c_interface_e2e
         COMMAND c_interface_e2e ${halvex_sim_run} ${pointstream_sim_run}
                 ${CMAKE_CURRENT_BINARY_DIR}/c_interface_e2e_work ${orvane_emulator_rate})
set_tests_properties(c_interface_e2e PROPERTIES TIMEOUT 180 ENVIRONMENT "${ORVANE_TEST_ENV}"
                                                 LABELS c_interface_e2e)

# The reference the emulator's mask RAMs are compared with.
add_executable(write_factory_mask ${PROJECT_SOURCE_DIR}/tests/e2e/write_factory_mask.cpp)
target_link_libraries(write_factory_mask PRIVATE orvane_client)
set(ORVANE_FACTORY_MASK ${CMAKE_CURRENT_BINARY_DIR}/factory-mask-HVX-30-000.bin)
add_custom_command(OUTPUT ${ORVANE_FACTORY_MASK}
                   COMMAND write_factory_mask HVX-30-000 ${ORVANE_FACTORY_MASK}
                   DEPENDS write_factory_mask)
add_custom_target(client_c_e2e_reference ALL DEPENDS ${ORVANE_FACTORY_MASK})
add_dependencies(client_c_e2e client_c_e2e_reference halvex-sim)

add_test(NAME client_c_e2e
         COMMAND client_c_e2e ${halvex_sim_run} ${CMAKE_CURRENT_BINARY_DIR}/client_c_e2e_work
                 ${ORVANE_FACTORY_MASK} ${orvane_emulator_rate})
set_tests_properties(client_c_e2e PROPERTIES TIMEOUT 180 ENVIRONMENT "${ORVANE_TEST_ENV}"
                                               LABELS client_c_e2e)
