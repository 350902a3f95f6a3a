# Install step (see packaging.cmake): writes the systemd unit with ExecStart naming the binary under the
# install prefix in use (and its documentation link) (/usr for the package, /usr/local by default for `cmake --install`).
set(bm_unit_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
file(READ "${BM_UNIT_SOURCE}" bm_unit)
string(REPLACE "ExecStart=/usr/bin/" "ExecStart=${CMAKE_INSTALL_PREFIX}/bin/" bm_unit "${bm_unit}")
string(REPLACE "file:/usr/share/doc/" "file:${CMAKE_INSTALL_PREFIX}/share/doc/" bm_unit "${bm_unit}")
message(STATUS "Installing: ${bm_unit_dir}/brindlemoor.service")
file(MAKE_DIRECTORY "${bm_unit_dir}")
file(WRITE "${bm_unit_dir}/brindlemoor.service" "${bm_unit}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${bm_unit_dir}/brindlemoor.service")
