# Install rules: header, static archive, shared library, the tool, its man
# page, a CMake package (find_package(blorbmap) -> blorbmap::blorbmap) and a
# pkg-config file.  Both the package and the .pc file locate the installed
# tree relative to themselves, so `cmake --install <build> --prefix <dir>`
# gives a working copy under any prefix, whatever prefix was configured.
include(CMakePackageConfigHelpers)

set(BLORBMAP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/blorbmap)

install(TARGETS blorbmap blorbmap_shared blorbinfo
  EXPORT blorbmapTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/library/blorbmap.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/doc/blorbinfo.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The shape of blorbinfo --json, which the man page points to.
install(FILES ${PROJECT_SOURCE_DIR}/doc/blorbinfo.schema.json
  DESTINATION ${CMAKE_INSTALL_DATADIR}/blorbmap)

install(EXPORT blorbmapTargets
  NAMESPACE blorbmap::
  DESTINATION ${BLORBMAP_CMAKE_DIR})
configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/blorbmapConfig.cmake.in
  ${PROJECT_BINARY_DIR}/blorbmapConfig.cmake
  INSTALL_DESTINATION ${BLORBMAP_CMAKE_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/blorbmapConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/blorbmapConfig.cmake
  ${PROJECT_BINARY_DIR}/blorbmapConfigVersion.cmake
  DESTINATION ${BLORBMAP_CMAKE_DIR})
# The static archive's libmd and libspng, found again by the installed package.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/blorbmapLibmd.cmake ${PROJECT_SOURCE_DIR}/cmake/blorbmapSpng.cmake
  DESTINATION ${BLORBMAP_CMAKE_DIR})

# pkg-config: paths relative to ${pcfiledir} while the install directories
# are relative, absolute ones otherwise.
set(BLORBMAP_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(BLORBMAP_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH BLORBMAP_PC_UP "/root/${BLORBMAP_PC_DIR}" "/root")
  string(REGEX REPLACE "/$" "" BLORBMAP_PC_UP "${BLORBMAP_PC_UP}")
  set(BLORBMAP_PC_PREFIX "\${pcfiledir}/${BLORBMAP_PC_UP}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(BLORBMAP_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(BLORBMAP_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/blorbmap.pc.in ${PROJECT_BINARY_DIR}/blorbmap.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/blorbmap.pc DESTINATION ${BLORBMAP_PC_DIR})

# blorbpack, the packager, beside blorbinfo, with its own man page.
install(TARGETS blorbpack RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/doc/blorbpack.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
