# What `cmake --install <build> [--prefix P] [--component C]` puts where. Components:
#   runtime  liborvane.so.<version> and its SONAME link liborvane.so.0
#   dev      include/orvane/orvane.h, the link liborvane.so, orvane.pc, the CMake package
#            (find_package(orvane) -> orvane::orvane) and the Cap'n Proto schema of frames
#   tools    orvane, halvex-sim, pointstream-sim
#   python   the orvane_api module and its type stub (src/python/component.cmake)
# Nothing installed names the build or source tree: the CMake package finds its files relative
# to its own folder, and orvane.pc is written at install time with the prefix installed to.
include(CMakePackageConfigHelpers)

set(ORVANE_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/orvane)

install(TARGETS orvane EXPORT orvaneTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/include/orvane/orvane.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvane COMPONENT dev)
# Other languages read frames and point groups with these.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/schema/ DESTINATION ${CMAKE_INSTALL_DATADIR}/orvane/schema
        COMPONENT dev FILES_MATCHING PATTERN "*.capnp")

# CMake package: the imported target orvane::orvane carries the library and the include folder.
# liborvane.so links everything else in privately, so a consumer needs nothing more.
set_target_properties(orvane PROPERTIES EXPORT_NAME orvane)
target_include_directories(orvane INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(EXPORT orvaneTargets NAMESPACE orvane:: DESTINATION ${ORVANE_CMAKE_INSTALL_DIR}
        COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/orvaneConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/cmake/orvaneConfig.cmake
                              INSTALL_DESTINATION ${ORVANE_CMAKE_INSTALL_DIR}
                              PATH_VARS CMAKE_INSTALL_DATADIR)
# One SONAME (liborvane.so.0) for all 0.x versions, so any 0.x at least as new as the one asked
# for will do.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/orvaneConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/orvaneConfig.cmake
              ${PROJECT_BINARY_DIR}/cmake/orvaneConfigVersion.cmake
        DESTINATION ${ORVANE_CMAKE_INSTALL_DIR} COMPONENT dev)

# orvane.pc: the folders are filled in now, relative to ${prefix} unless given as absolute
# paths; the prefix itself when installing, so `--prefix P` (or a package's /usr) is what the
# file says.
foreach(dir LIBDIR INCLUDEDIR DATADIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(ORVANE_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(ORVANE_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(orvane_pc_install_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
  set(orvane_pc_install_dir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
set(ORVANE_PC_PREFIX "@ORVANE_PC_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/orvane.pc.in ${PROJECT_BINARY_DIR}/cmake/orvane.pc.in @ONLY)
install(CODE "
  set(ORVANE_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/cmake/orvane.pc.in\"
                 \"${PROJECT_BINARY_DIR}/cmake/install/orvane.pc\" @ONLY)
  file(INSTALL DESTINATION \"${orvane_pc_install_dir}\"
       TYPE FILE FILES \"${PROJECT_BINARY_DIR}/cmake/install/orvane.pc\")"
        COMPONENT dev)

install(TARGETS halvex-sim pointstream-sim orvane_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT tools)
# The Python reader of halvex-sim's ground-truth files (halvex-sim --truth).
install(FILES ${PROJECT_SOURCE_DIR}/tools/halvex-sim/halvex_truth.py
        DESTINATION ${CMAKE_INSTALL_DATADIR}/orvane COMPONENT tools)
# The Wireshark dissector of the sensor's protocol, where Wireshark looks for Lua plugins
# (its global Lua plugin folder: lib/<multiarch>/wireshark/plugins).
install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/halvex.lua
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins COMPONENT tools)
