# Lifecycle hygiene: many create/free cycles leave no descriptor or thread behind (tests/e2e).
# The C point-stream functions are compiled into the test so that it shares the test's logger.
orvane_test(e2e_lifecycle_points_test
  SOURCES ${PROJECT_SOURCE_DIR}/tests/e2e/lifecycle_points_test.cpp
          ${PROJECT_SOURCE_DIR}/src/capi/points_c.cpp
  DEPS orvane_points orvane_sim)
