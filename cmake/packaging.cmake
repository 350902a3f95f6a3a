# Installation and the Debian package.
#
#   cmake --install build [--prefix /usr/local]        the server binary and the systemd units
#   scripts/package                                    build/brindlemoor-server_<version>_<arch>.deb
#
# The package installs /usr/bin/brindlemoor-server and /usr/lib/systemd/system/brindlemoor.service with the
# template brindlemoor@.service beside it (one community each in /var/lib/brindlemoor/NAME); its
# maintainer scripts (packaging/debian/) create the account brindlemoor and the owner-only folder
# /var/lib/brindlemoor. Its runtime dependencies come from dpkg-shlibdeps. Its documentation folder holds the
# README, the copyright (packaging/debian/copyright) and changelog.Debian.gz.

option(BM_INSTALL_DEV_PLATFORM "Also install the stand-in platform (dev-platform), for development machines" OFF)

# Installing never builds the whole tree (tests, benchmarks): build the server first, or let scripts/package.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS brindlemoor-server RUNTIME DESTINATION bin COMPONENT server)
if(BM_INSTALL_DEV_PLATFORM)
  install(TARGETS dev-platform RUNTIME DESTINATION bin COMPONENT server)
endif()
# The units name the binary by its installed path, so they are written at install time for the prefix in use.
install(CODE "set(BM_UNIT_FOLDER \"${PROJECT_SOURCE_DIR}/packaging\")" COMPONENT server)
install(SCRIPT "${PROJECT_SOURCE_DIR}/cmake/install_unit.cmake" COMPONENT server)
install(FILES README.md DESTINATION share/doc/brindlemoor-server COMPONENT server)

# The version, spelled once in the command line's source; Debian orders "~rc" before the release itself.
file(STRINGS "${PROJECT_SOURCE_DIR}/src/main/cli.hpp" bm_version_line REGEX "kVersion = \"[^\"]+\"")
if(NOT bm_version_line MATCHES "kVersion = \"([^\"]+)\"")
  message(FATAL_ERROR "No kVersion in src/main/cli.hpp")
endif()
set(BM_VERSION "${CMAKE_MATCH_1}")
string(REPLACE "-" "~" BM_DEBIAN_VERSION "${BM_VERSION}")

# The two files Debian wants in every package's documentation folder: the machine-readable copyright and the
# changelog, compressed without name or time stamp (gzip -9n) as policy asks. The changelog names this version;
# its date is the configure time (SOURCE_DATE_EPOCH, when set, fixes it).
string(TIMESTAMP BM_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file("${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in" "${PROJECT_BINARY_DIR}/packaging/changelog.Debian"
               @ONLY)
execute_process(COMMAND gzip -9nf "${PROJECT_BINARY_DIR}/packaging/changelog.Debian" RESULT_VARIABLE bm_gzip_failed)
if(bm_gzip_failed)
  message(FATAL_ERROR "gzip could not compress packaging/changelog.Debian")
endif()
install(FILES "${PROJECT_SOURCE_DIR}/packaging/debian/copyright" "${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz"
        DESTINATION share/doc/brindlemoor-server COMPONENT server)

find_program(BM_DPKG dpkg)
if(BM_DPKG)
  execute_process(COMMAND ${BM_DPKG} --print-architecture OUTPUT_VARIABLE BM_DEBIAN_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
else()
  set(BM_DEBIAN_ARCH "amd64")
endif()

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "brindlemoor-server")
set(CPACK_PACKAGE_VERSION "${BM_DEBIAN_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Brindlemoor community server")
set(CPACK_PACKAGE_CONTACT "Brindlemoor server maintainers <maintainers@brindlemoor.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL server)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_DEBIAN_FILE_NAME "${CPACK_PACKAGE_NAME}_${BM_DEBIAN_VERSION}_${BM_DEBIAN_ARCH}.deb")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${BM_DEBIAN_ARCH}")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "One process serves one community: members, rooms, roles, an encrypted event
log, files, images and voice calls, over HTTP(S) and WebSockets. The package
installs the server and its systemd units and creates the account brindlemoor
with its community folder /var/lib/brindlemoor; it neither sets up nor starts
a community.")
# Shared libraries from dpkg-shlibdeps; the rest by hand: the HTTPS client's trust store and the account tools.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates, adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/debian/postinst"
    "${PROJECT_SOURCE_DIR}/packaging/debian/prerm"
    "${PROJECT_SOURCE_DIR}/packaging/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
