# pcd_install_pkgconfig(TEMPLATE): configures a pkg-config file and installs
# it into <libdir>/pkgconfig. The file finds its prefix from its own place
# (${pcfiledir}), so an installation under any --prefix, or a moved one,
# stays usable. Outside the linker's own folders its Libs carry an RPATH to
# the library folder (@PCD_PC_RPATH@), so that programs built from it run
# without LD_LIBRARY_PATH.
function(pcd_install_pkgconfig template)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(PCD_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  else()
    file(RELATIVE_PATH up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
    string(REGEX REPLACE "/$" "" up "${up}")
    set(PCD_PC_PREFIX "\${pcfiledir}/${up}")
  endif()
  get_filename_component(libdir "${CMAKE_INSTALL_LIBDIR}" ABSOLUTE BASE_DIR "${CMAKE_INSTALL_PREFIX}")
  set(PCD_PC_RPATH "")
  if(NOT libdir IN_LIST CMAKE_C_IMPLICIT_LINK_DIRECTORIES)
    set(PCD_PC_RPATH " -Wl,-rpath,\${libdir}")
  endif()
  get_filename_component(name "${template}" NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  configure_file(${template} ${CMAKE_CURRENT_BINARY_DIR}/${name} @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

# pcd_install_package(NAME EXPORT): installs the export set as NAME::targets
# with a package configuration and version file, for find_package(NAME).
function(pcd_install_package name export)
  set(dest ${CMAKE_INSTALL_LIBDIR}/cmake/${name})
  install(EXPORT ${export} NAMESPACE ${name}:: DESTINATION ${dest})
  include(CMakePackageConfigHelpers)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}Config.cmake
    "include(\${CMAKE_CURRENT_LIST_DIR}/${export}.cmake)\n")
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${name}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}Config.cmake
                ${CMAKE_CURRENT_BINARY_DIR}/${name}ConfigVersion.cmake
    DESTINATION ${dest})
endfunction()
