# The release packages, through CPack: `cmake --build B --target package` writes, in B,
#   oracle-database-plugin-<version>-Linux-<arch>.tar.gz   (bin/, share/doc/oracle-database-plugin/)
#   oracle-database-plugin_<version>_<debian arch>.deb     (the same under /usr)
# each with a .sha256 beside it. They hold what `cmake --install` installs: the plugin, the host
# tool dbplugin-host, the README, the architecture notes, and SHA256SUMS (the plugin's checksum,
# for the server's registration). scripts/check_package.sh builds and checks them.
set(CPACK_PACKAGE_NAME "oracle-database-plugin")
set(CPACK_PACKAGE_VENDOR "Tarvo")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "Tarvo plugin maintainers <plugins@tarvo.invalid>")
set(CPACK_GENERATOR "TGZ;DEB")
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES OFF)  # the registered checksum is that of the file as installed
set(CPACK_PACKAGE_FILE_NAME "oracle-database-plugin-${PROJECT_VERSION}-Linux-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
# The shared libraries the programs need (the Oracle client is loaded at run time and is not
# one of them), found by dpkg-shlibdeps when it is installed.
find_program(TDP_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TDP_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
