# liborvane.so exports exactly the C functions of src/capi/exports.txt (no C++ symbols), and the
# public header declares exactly those.
add_test(NAME c_exports
         COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIB=$<TARGET_FILE:orvane>
                 -DLIST=${PROJECT_SOURCE_DIR}/src/capi/exports.txt
                 -DHEADER=${PROJECT_SOURCE_DIR}/include/orvane/orvane.h
                 -P ${PROJECT_SOURCE_DIR}/tests/support/check_exports.cmake)
