# Exports (src/export): the LAS writer read back byte by byte (header, VLRs, records, bounds),
# its conversions, and the frames an export reads from recordings and captures. The independent
# readers of the written files run in tests/e2e/las_export.cmake.
orvane_test(export_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/export_test.cpp
  DEPS orvane_export orvane_recording orvane_frame)
