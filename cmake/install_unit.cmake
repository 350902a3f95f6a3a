# Install step (see packaging.cmake): writes the systemd units, one community's and the template for several, with
# ExecStart naming the binary under the install prefix in use (and their documentation link) (/usr for the
# package, /usr/local by default for `cmake --install`).
set(bm_unit_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
file(MAKE_DIRECTORY "${bm_unit_dir}")
foreach(bm_unit_name brindlemoor.service brindlemoor@.service)
  file(READ "${BM_UNIT_FOLDER}/${bm_unit_name}" bm_unit)
  string(REPLACE "ExecStart=/usr/bin/" "ExecStart=${CMAKE_INSTALL_PREFIX}/bin/" bm_unit "${bm_unit}")
  string(REPLACE "file:/usr/share/doc/" "file:${CMAKE_INSTALL_PREFIX}/share/doc/" bm_unit "${bm_unit}")
  message(STATUS "Installing: ${bm_unit_dir}/${bm_unit_name}")
  file(WRITE "${bm_unit_dir}/${bm_unit_name}" "${bm_unit}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${bm_unit_dir}/${bm_unit_name}")
endforeach()
