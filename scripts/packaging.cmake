# The Debian package, built by CPack from the install:
#   cpack -G DEB            (in the build tree), or scripts/package.
# It holds exactly what `cmake --install` installs; the configuration file
# is a conffile, so dpkg never overwrites an administrator's edits.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kivd)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "kivd developers <storage-support@ovix.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "NVMe over RDMA host agent for KIV fabrics")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "kivd registers the host and its RDMA ports with a KIV name server found by
its heartbeats, asks for the NVMe targets zoned to the host and connects
their subsystems with the nvme tool. It answers the server's keep-alives,
follows its change notifications and fails over to a backup server.
kivadm enables and disables interfaces, queries status (also as JSON) and
prints host, adapter and NQN facts.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# libuuid, libc and the C++ runtime, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The daemon connects storage through the nvme tool: without it a host
# gets none.
set(CPACK_DEBIAN_PACKAGE_DEPENDS nvme-cli)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/scripts/deb/conffiles
    ${CMAKE_SOURCE_DIR}/scripts/deb/postinst
    ${CMAKE_SOURCE_DIR}/scripts/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The configuration file lives at its fixed path under /etc.
set(CPACK_WARN_ON_ABSOLUTE_INSTALL_DESTINATION OFF)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
include(CPack)
