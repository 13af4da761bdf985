# The libraries as one package: version and soname, the Halyard::<name> aliases that in-tree
# users and the exported package share, the include root, and what a shared build exports.
# Included after the library folders, before anything that links them.
include(GNUInstallDirs)

# Build target -> package name (Halyard::<name>).
set(HALYARD_LIBRARIES
  halyard_platform:platform halyard_tcp_queues:tcp_queues halyard_net:net halyard_tls:tls
  halyard_http1:http1 halyard_tcp:tcp halyard_http2_engine:http2_engine halyard_http2:http2
  halyard_cpp:halyard)

# Installed programs and libraries find the libraries next to them unless they go to /usr.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  file(RELATIVE_PATH HALYARD_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set(HALYARD_LIB_RPATH "$ORIGIN")
  set(HALYARD_BIN_RPATH "$ORIGIN/${HALYARD_BIN_TO_LIB}")
endif()

set(HALYARD_LIBRARY_TARGETS "")
foreach(pair IN LISTS HALYARD_LIBRARIES)
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 target)
  list(GET pair 1 name)
  if(NOT TARGET ${target})
    continue()
  endif()
  list(APPEND HALYARD_LIBRARY_TARGETS ${target})
  add_library(Halyard::${name} ALIAS ${target})
  set_target_properties(${target} PROPERTIES
    EXPORT_NAME ${name}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
    INSTALL_RPATH "${HALYARD_LIB_RPATH}")
  # Headers are included from the source root ("net/IdTCPClient.h"); installed, that root is
  # include/halyard. A consumer names them under the project's name from include:
  # <halyard/halyard.hpp>, <halyard/http2/qelHTTP2_Client.h>.
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/halyard>)
  target_compile_features(${target} PUBLIC cxx_std_20)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    # Every library names what it links (no symbol left for the program to supply), and exports
    # only the system's own symbols.
    target_link_options(${target} PRIVATE -Wl,--no-undefined
      -Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/halyard-exports.map)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS
      ${CMAKE_CURRENT_LIST_DIR}/halyard-exports.map)
  endif()
endforeach()
