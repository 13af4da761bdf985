# Installation, the exported CMake package, halyard.pc and the Debian package (cpack -G DEB).
# Components: lib (shared libraries), dev (headers, static libraries, CMake and pkg-config
# files), tool (the halyard program), demo (the demo window).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS ${HALYARD_LIBRARY_TARGETS}
  EXPORT HalyardTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lib)

# Headers keep their folders under include/halyard, as the sources include them. The OpenSSL
# handler's internal header stays out.
foreach(dir platform net http1 tls tcp http2/engine http2)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    file(GLOB headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.h)
    list(FILTER headers EXCLUDE REGEX "Internal\\.h$")
    install(FILES ${headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/halyard/${dir} COMPONENT dev)
  endif()
endforeach()

# The C++ interface's one public header: <halyard/halyard.hpp>.
if(TARGET halyard_cpp)
  install(FILES ${PROJECT_SOURCE_DIR}/halyard/halyard.hpp
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/halyard COMPONENT dev)
endif()

foreach(program halyard halyard-demo)
  if(TARGET ${program})
    set(component tool)
    if(program STREQUAL "halyard-demo")
      set(component demo)
    endif()
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "${HALYARD_BIN_RPATH}")
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
  endif()
endforeach()

# find_package(Halyard): the targets, and the packages they need found again.
get_target_property(HALYARD_TLS_LINKS halyard_tls INTERFACE_LINK_LIBRARIES)
if("PkgConfig::GNUTLS" IN_LIST HALYARD_TLS_LINKS)
  set(HALYARD_WITH_GNUTLS TRUE)
else()
  set(HALYARD_WITH_GNUTLS FALSE)
endif()
get_target_property(type halyard_platform TYPE)
if(type STREQUAL "STATIC_LIBRARY")
  set(HALYARD_STATIC TRUE)
else()
  set(HALYARD_STATIC FALSE)
endif()
set(HALYARD_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Halyard)
install(EXPORT HalyardTargets NAMESPACE Halyard:: DESTINATION ${HALYARD_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/HalyardConfig.cmake.in
  ${PROJECT_BINARY_DIR}/HalyardConfig.cmake INSTALL_DESTINATION ${HALYARD_CMAKE_DIR})
# 0.x: a new minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/HalyardConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/HalyardConfig.cmake ${PROJECT_BINARY_DIR}/HalyardConfigVersion.cmake
  DESTINATION ${HALYARD_CMAKE_DIR} COMPONENT dev)

# halyard.pc: the libraries in link order. Static libraries carry no record of what they need,
# so a static build lists every system library as a public requirement; a shared build only the
# ones whose headers the installed headers include.
set(HALYARD_PC_LIBS "")
foreach(target halyard_cpp halyard_http2 halyard_http2_engine halyard_tcp halyard_http1 halyard_tls
               halyard_net halyard_tcp_queues halyard_platform)
  if(TARGET ${target})
    string(APPEND HALYARD_PC_LIBS " -l${target}")
  endif()
endforeach()
set(HALYARD_PC_REQUIRES "openssl")
set(HALYARD_PC_CFLAGS "")
if(HALYARD_WITH_GNUTLS)
  string(APPEND HALYARD_PC_REQUIRES " gnutls")
  string(APPEND HALYARD_PC_CFLAGS " -DHALYARD_HAVE_GNUTLS=1")
endif()
if(NOT HALYARD_STATIC)
  set(HALYARD_PC_REQUIRES_PRIVATE "zlib libidn2 libbrotlidec libzstd libpsl")
else()
  string(APPEND HALYARD_PC_REQUIRES " zlib libidn2 libbrotlidec libzstd libpsl")
  set(HALYARD_PC_REQUIRES_PRIVATE "")
endif()
# Relocatable: the prefix is found from the file's own place.
file(RELATIVE_PATH HALYARD_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" HALYARD_PC_TO_PREFIX "${HALYARD_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/halyard.pc.in ${PROJECT_BINARY_DIR}/halyard.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/halyard.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT dev)

# cpack -G DEB: one package with the libraries, headers and tool (the demo, which needs Qt, stays
# out). Its dependencies are the library packages dpkg-shlibdeps finds; the -dev packages that
# building against the headers needs are recommended.
set(CPACK_PACKAGE_NAME halyard)
set(CPACK_PACKAGE_VENDOR "Halyard")
set(CPACK_PACKAGE_CONTACT "Halyard developers <halyard@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP/2 client library and the halyard command-line tool")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL lib dev tool)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libssl-dev, libgnutls28-dev, zlib1g-dev, libidn2-dev, libbrotli-dev, libzstd-dev, libpsl-dev, pkgconf")
include(CPack)
