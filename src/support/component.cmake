orvane_component(support
  SOURCES support/error.cpp support/files.cpp support/logging.cpp support/shutdown_handler.cpp
          support/timing.cpp support/runtime.cpp
  DEPS fmt::fmt spdlog::spdlog orvane_asio)
