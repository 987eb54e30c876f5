# What `cmake --install` puts under the prefix: the libraries and plug-ins
# side by side in the library folder (the plug-in manager looks in the folder
# of VarnexUtil first), the runner, the public headers, the dictionary's
# module files (installed by ROOT_GENERATE_DICTIONARY) and a CMake package,
# find_package(VarnexRoot), of imported targets Varnex::Iface ... Varnex::Host.
include(CMakePackageConfigHelpers)

set(varnex_exported VarnexIface VarnexUtil VarnexAux VarnexRoot VarnexHost)
foreach(target IN LISTS varnex_exported)
  string(REGEX REPLACE "^Varnex" "" short ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${short})
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  else()
    target_include_directories(${target} PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  endif()
endforeach()
target_compile_features(VarnexIface INTERFACE cxx_std_17)

# Installed binaries find ours beside or below them, and the others where
# they were linked from. ROOT's folder is named as well: the link path
# leaves out folders inside the source tree, where .venv's ROOT lives.
set_target_properties(VarnexUtil VarnexAux VarnexRoot VarnexRootPlot VarnexRootMessages VarnexHost PROPERTIES
  INSTALL_RPATH "$ORIGIN;${ROOT_LIBRARY_DIR}"
  INSTALL_RPATH_USE_LINK_PATH ON)
set_target_properties(varnex PROPERTIES
  INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR};${ROOT_LIBRARY_DIR}"
  INSTALL_RPATH_USE_LINK_PATH ON)

install(TARGETS ${varnex_exported} varnex EXPORT VarnexRootTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Loaded by "varnex plot" and by the runner at start; nothing links them.
install(TARGETS VarnexRootPlot VarnexRootMessages LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY
  ${PROJECT_SOURCE_DIR}/iface/inc/
  ${PROJECT_SOURCE_DIR}/util/inc/
  ${PROJECT_SOURCE_DIR}/aux/inc/
  ${PROJECT_SOURCE_DIR}/root/inc/
  ${PROJECT_SOURCE_DIR}/host/inc/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The example jobs, the Jsonnet ones the batch examples run included.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/varnex/examples)

set(varnex_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/VarnexRoot)
install(EXPORT VarnexRootTargets NAMESPACE Varnex:: DESTINATION ${varnex_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VarnexRootConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VarnexRootConfig.cmake
  INSTALL_DESTINATION ${varnex_cmake_dir}
  PATH_VARS CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VarnexRootConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VarnexRootConfig.cmake
  ${PROJECT_BINARY_DIR}/VarnexRootConfigVersion.cmake
  DESTINATION ${varnex_cmake_dir})
