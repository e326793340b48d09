# orvane view: the frame message and the server, driven by a Boost.Beast client on loopback.
# The browser test (tests/browser/) shows the page itself.
if(TARGET orvane_view)
  find_package(Boost 1.74 REQUIRED)
  orvane_test(view_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/view_test.cpp
              DEPS orvane_view Boost::headers)
endif()
