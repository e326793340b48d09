# The Python extension module orvane_api: pybind11 bindings over the static core libraries, one
# source file per family. Built for Debian's /usr/bin/python3 unless Python_EXECUTABLE names
# another interpreter (the pip build passes the one it runs under).
if(NOT DEFINED Python_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python_EXECUTABLE /usr/bin/python3)
endif()
# ORVANE_PYTHON asks for the module: without an interpreter's headers or pybind11 (scripts/setup
# installs both) configuring fails rather than leaving the module out unnoticed.
find_package(Python 3 COMPONENTS Interpreter Development.Module REQUIRED)
set(PYBIND11_FINDPYTHON ON)
find_package(pybind11 CONFIG REQUIRED)

pybind11_add_module(orvane_api
  ${CMAKE_CURRENT_LIST_DIR}/module.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording.cpp
  ${CMAKE_CURRENT_LIST_DIR}/points.cpp
  ${CMAKE_CURRENT_LIST_DIR}/state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/export.cpp
  ${CMAKE_CURRENT_LIST_DIR}/motion.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fleet.cpp)
target_link_libraries(orvane_api PRIVATE orvane_frame orvane_recording orvane_points orvane_config
                                         orvane_sensor orvane_protocol orvane_support orvane_client
                                         orvane_export orvane_motion orvane_fleet)
target_compile_options(orvane_api PRIVATE ${ORVANE_WARNINGS})
# orvane_api.__version__ is the project's version.
target_compile_definitions(orvane_api PRIVATE ORVANE_VERSION="${PROJECT_VERSION}")
# The type stub sits beside the module in the build tree too, so editors pointed at the build
# directory see it.
add_custom_command(TARGET orvane_api POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_CURRENT_LIST_DIR}/orvane_api.pyi
          $<TARGET_FILE_DIR:orvane_api>/orvane_api.pyi)

# Install beside the interpreter's own packages: /usr/local/lib/python3.X/dist-packages for the
# default prefix (on Debian's sys.path), /usr/lib/python3/dist-packages for /usr, and
# lib/python3.X/site-packages under any other prefix (add it to PYTHONPATH).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(orvane_python_dir_default lib/python3/dist-packages)
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
  set(orvane_python_dir_default
      lib/python${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}/dist-packages)
else()
  set(orvane_python_dir_default
      lib/python${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}/site-packages)
endif()
set(ORVANE_PYTHON_INSTALL_DIR ${orvane_python_dir_default} CACHE STRING
    "Where the orvane_api module is installed, relative to the install prefix")
install(TARGETS orvane_api LIBRARY DESTINATION ${ORVANE_PYTHON_INSTALL_DIR} COMPONENT python)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/orvane_api.pyi DESTINATION ${ORVANE_PYTHON_INSTALL_DIR}
        COMPONENT python)

# tests/python/python_tests.cmake runs pytest with this interpreter.
set_property(GLOBAL PROPERTY ORVANE_PYTHON_EXECUTABLE ${Python_EXECUTABLE})
