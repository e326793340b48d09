# Debian packages with CPack, one per install component (scripts/package builds them):
#   liborvane0          runtime   the shared library (named after its SONAME)
#   liborvane-dev       dev       header, liborvane.so, orvane.pc, CMake package, schema
#   orvane-tools        tools     orvane, halvex-sim, pointstream-sim
#   python3-orvane-api  python    the orvane_api module for Debian's python3
# Versions are the project's; each package's shared-library dependencies come from
# dpkg-shlibdeps. Packages always install under /usr. A tree configured with
# -DCMAKE_INSTALL_PREFIX=/usr (as scripts/package does) gets Debian's layout too
# (lib/<multiarch>, lib/python3/dist-packages); another tree's packages work but use lib/.
set(ORVANE_PACKAGE_MAINTAINER "orvane maintainers <maintainers@orvane.example>"
    CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane)
set(CPACK_PACKAGE_VENDOR "orvane")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description is its component's (below): first line the synopsis, the rest the
# long description. An empty summary keeps CPack from putting one shared line in front.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# liborvane-dev depends on liborvane0 of the same version (from cpack_add_component DEPENDS).
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# liborvane0's control files: its shlibs file says which package provides liborvane.so.0, so
# that programs packaged against it get their dependency from dpkg-shlibdeps too; its triggers
# file has dpkg refresh the loader's cache. CPack would add maintainer scripts that call
# ldconfig themselves; naming a postinst and a postrm that do not exist turns that off (CPack
# packs only the control files that exist and warns "missing file" for these two), so the
# package has no scripts and `apt remove` leaves no record behind (a package with a postrm
# stays listed until it is purged).
get_target_property(ORVANE_SOVERSION orvane SOVERSION)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/shlibs.in ${PROJECT_BINARY_DIR}/cmake/debian/shlibs
               @ONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/cmake/debian/shlibs ${CMAKE_CURRENT_LIST_DIR}/debian/triggers
    ${PROJECT_BINARY_DIR}/cmake/debian/none/postinst ${PROJECT_BINARY_DIR}/cmake/debian/none/postrm)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME liborvane${ORVANE_SOVERSION})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME liborvane-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The schema imports /capnp/c++.capnp, which libcapnp-dev has; capnp compiles it.
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "capnproto, libcapnp-dev")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME orvane-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-orvane-api)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)

set(orvane_components runtime dev tools)
if(TARGET orvane_api)
  list(APPEND orvane_components python)
  # The module is built for one interpreter's ABI (Debian's python3 3.X: >= 3.X~, << 3.X+1)
  # and imports NumPy.
  get_property(orvane_python GLOBAL PROPERTY ORVANE_PYTHON_EXECUTABLE)
  execute_process(COMMAND ${orvane_python} -c
                          "import sys; print(f'{sys.version_info[0]}.{sys.version_info[1]};'
                                            f'{sys.version_info[0]}.{sys.version_info[1] + 1}')"
                  OUTPUT_VARIABLE orvane_python_abi OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  list(GET orvane_python_abi 0 orvane_python_this)
  list(GET orvane_python_abi 1 orvane_python_next)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "python3 (>= ${orvane_python_this}~), python3 (<< ${orvane_python_next}), python3-numpy")
endif()
set(CPACK_COMPONENTS_ALL ${orvane_components})

# Debian wants a copyright file and a changelog in every package's documentation folder. The
# changelog's date is SOURCE_DATE_EPOCH's when that is set (reproducible builds), else now.
string(TIMESTAMP ORVANE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in
               ${PROJECT_BINARY_DIR}/cmake/debian/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/cmake/debian/changelog
                OUTPUT_FILE ${PROJECT_BINARY_DIR}/cmake/debian/changelog.gz
                COMMAND_ERROR_IS_FATAL ANY)
foreach(component ${orvane_components})
  string(TOUPPER ${component} upper)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
                ${PROJECT_BINARY_DIR}/cmake/debian/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
          COMPONENT ${component})
endforeach()

include(CPack)

cpack_add_component(runtime DISPLAY_NAME "liborvane"
  DESCRIPTION "Halvex FMCW LiDAR host library
The flat C interface of the host library of the Halvex FMCW LiDAR: sensor
client, point generation from the sensor's spectral peaks, frames as Cap'n
Proto messages, recording and playback.")
cpack_add_component(dev DISPLAY_NAME "liborvane development files" DEPENDS runtime
  DESCRIPTION "Halvex FMCW LiDAR host library - development files
The C header orvane/orvane.h, liborvane.so, the pkg-config file orvane.pc,
the CMake package (find_package(orvane), target orvane::orvane) and the
Cap'n Proto schema of frames and point groups.")
cpack_add_component(tools DISPLAY_NAME "orvane tools"
  DESCRIPTION "Halvex FMCW LiDAR command-line tool and sensor emulators
orvane streams from a sensor, records, plays back, exports (PLY, PCD, CSV,
LAS) and renders frames; halvex-sim and pointstream-sim emulate the sensor
and a point-stream device on the local network, for tests and
demonstrations.")
if(TARGET orvane_api)
  cpack_add_component(python DISPLAY_NAME "orvane_api"
    DESCRIPTION "Halvex FMCW LiDAR host library for Python 3
The orvane_api module: sensor client, frames as NumPy arrays, recording and
playback.")
endif()
