# The installation as a user gets it (tests/python/test_package.py): `cmake --install` of this
# tree into a temporary prefix and, outside sanitizer builds, its Debian packages unpacked with
# dpkg-deb; the C quick start is built against each with pkg-config and with
# find_package(orvane), and run against the installed emulator. Sanitizer builds install and
# build the quick start with their own flags but make no packages: packing instrumented
# binaries would only repeat the release run's check of the same install rules.
set(package_env "ORVANE_BUILD_DIR=${CMAKE_BINARY_DIR}"
                "ORVANE_EXAMPLES_DIR=${PROJECT_SOURCE_DIR}/examples")
if(ORVANE_SANITIZE STREQUAL "address")
  list(APPEND package_env
       "ORVANE_CONSUMER_FLAGS=-fsanitize=address,undefined -fno-omit-frame-pointer")
elseif(ORVANE_SANITIZE STREQUAL "thread")
  list(APPEND package_env "ORVANE_CONSUMER_FLAGS=-fsanitize=thread")
else()
  list(APPEND package_env "ORVANE_TEST_DEBS=1")
endif()
add_test(NAME package_consumer
         COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider --noconftest
                 ${PROJECT_SOURCE_DIR}/tests/python/test_package.py)
set_tests_properties(package_consumer PROPERTIES TIMEOUT 300 ENVIRONMENT "${package_env}")
orvane_skip_emulated(package_consumer "builds the quick start with the host's cc and pkg-config against the install, and packs it with the host's dpkg tools; the arm64 installation is not a host one")
