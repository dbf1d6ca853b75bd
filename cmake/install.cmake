# Installation for C hosts: `cmake --install <build> --prefix <P>` puts
#   P/include/sorvan.h, P/include/sorvan/*.h     the public headers
#   P/lib/libsorvan.so.<version>                  the library (soname libsorvan.so.<major>)
#   P/lib/libsorvan.so.<major>, P/lib/libsorvan.so  its links
#   P/lib/pkgconfig/sorvan.pc                     pkg-config: --cflags --libs sorvan
#   P/lib/cmake/Sorvan/                           find_package(Sorvan): target Sorvan::sorvan
# The prefix is the one given at install time. Programs find the library at
# run time through the path compiled into them: pkg-config's flags carry
# -Wl,-rpath,P/lib, and CMake gives a program linked to Sorvan::sorvan that
# directory as its build-tree run path.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(FILES ${CMAKE_SOURCE_DIR}/sorvan_cpu/include/sorvan.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/sorvan_cpu/include/sorvan DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")

# Hosts of the installed library see only its headers.
target_include_directories(sorvan INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(TARGETS sorvan EXPORT SorvanTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

set(SORVAN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Sorvan)
install(EXPORT SorvanTargets NAMESPACE Sorvan:: DESTINATION ${SORVAN_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/SorvanConfig.cmake.in
  ${CMAKE_BINARY_DIR}/install/SorvanConfig.cmake INSTALL_DESTINATION ${SORVAN_CMAKE_DIR})
# Compatible as the soname says: within one major version.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/install/SorvanConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/install/SorvanConfig.cmake ${CMAKE_BINARY_DIR}/install/SorvanConfigVersion.cmake
        DESTINATION ${SORVAN_CMAKE_DIR})

# sorvan.pc is written at install time, when the prefix is known.
set(SORVAN_PC_IN ${CMAKE_SOURCE_DIR}/cmake/sorvan.pc.in)
set(SORVAN_PC_OUT ${CMAKE_BINARY_DIR}/install/sorvan.pc)
install(CODE "
  set(SORVAN_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(SORVAN_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(SORVAN_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(SORVAN_PC_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${SORVAN_PC_IN}\" \"${SORVAN_PC_OUT}\" @ONLY)
")
install(FILES ${SORVAN_PC_OUT} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
