# The vector point arithmetic against the scalar reference (random and emulator inputs).
orvane_test(pipeline_vector_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_vector_test.cpp
            DEPS orvane_pipeline orvane_sim hwy::hwy)
# Under qemu the emulated Arm processor has SVE with 512-bit vectors, where the sixteen lanes
# fit one vector. Arm computers have 128 bits (Neoverse N2, Grace) or 256 (Neoverse V1), where
# the lanes take four or two vectors: the lane arithmetic runs again at those lengths.
if(ORVANE_EMULATED AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 orvane_qemu)
  foreach(bytes 16 32)
    math(EXPR bits "${bytes} * 8")
    add_test(NAME pipeline_vector_test.sve${bits}
             COMMAND ${orvane_qemu} -cpu max,sve-default-vector-length=${bytes}
                     $<TARGET_FILE:pipeline_vector_test> --gtest_filter=VectorArithmetic/*)
    set_tests_properties(pipeline_vector_test.sve${bits} PROPERTIES
      TIMEOUT 600 ENVIRONMENT "${ORVANE_TEST_ENV}" LABELS pipeline_vector_test)
  endforeach()
endif()
