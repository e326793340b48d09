orvane_component(support
  SOURCES support/error.cpp support/logging.cpp support/shutdown_handler.cpp support/timing.cpp
          support/runtime.cpp
  DEPS fmt::fmt spdlog::spdlog orvane_asio)

set_property(GLOBAL APPEND PROPERTY ORVANE_CAPI_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/capi/log_c.cpp)
set_property(GLOBAL APPEND PROPERTY ORVANE_CAPI_DEPS orvane_support)
