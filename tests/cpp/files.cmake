# Files written whole (temporary name, then rename) and text files read with a limit
# (src/support/files.h).
orvane_test(files_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/files_test.cpp DEPS orvane_support)
