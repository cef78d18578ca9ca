# What `cmake --install` adds beside the program, its data folder and its
# desktop entry (top CMakeLists) for a Debian system.

# The programs the data folder names. A development tree links data/aria2c
# and the others to the host's own (scripts/setup); those links are left out
# of the installed data folder, which gets its own, to where Debian's
# packages put the programs (the package depends on them). As Debian's policy
# asks, a link within one top-level folder (/usr) is relative, and one to
# another (/etc, or from /opt or a home folder) absolute.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  install(CODE [[
    set(data_dir "${CMAKE_INSTALL_PREFIX}/share/quarn-hotspot")
    string(REGEX MATCH "^/[^/]*" prefix_top "${CMAKE_INSTALL_PREFIX}")
    foreach(link IN ITEMS aria2c=/usr/bin/aria2c qemu-img=/usr/bin/qemu-img
                          qemu-system-arm=/usr/bin/qemu-system-arm
                          ca-certificates.crt=/etc/ssl/certs/ca-certificates.crt)
      string(REGEX REPLACE "=.*" "" name "${link}")
      string(REGEX REPLACE "^[^=]*=" "" target "${link}")
      string(REGEX MATCH "^/[^/]*" target_top "${target}")
      if(target_top STREQUAL prefix_top)
        file(RELATIVE_PATH target "${data_dir}" "${target}")
      endif()
      message(STATUS "Installing: $ENV{DESTDIR}${data_dir}/${name} -> ${target}")
      file(CREATE_LINK "${target}" "$ENV{DESTDIR}${data_dir}/${name}" SYMBOLIC)
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES "$ENV{DESTDIR}${data_dir}/${name}")
    endforeach()
  ]])
endif()

# The manual page of the console tools, compressed as Debian keeps manual
# pages (-n: no name or time stamp inside, so the same page gives the same
# file).
find_program(HOTSPOT_GZIP gzip REQUIRED)
set(man_page ${CMAKE_CURRENT_BINARY_DIR}/man/quarn-hotspot.1)
configure_file(desktop/quarn-hotspot.1 ${man_page} COPYONLY)
add_custom_command(OUTPUT ${man_page}.gz
  COMMAND ${HOTSPOT_GZIP} -9 -n -f -k ${man_page}
  DEPENDS ${man_page}
  COMMENT "Compressing the manual page")
add_custom_target(man_page ALL DEPENDS ${man_page}.gz)
install(FILES ${man_page}.gz DESTINATION share/man/man1)

# The AppStream description that software centres show, under the id the
# desktop entry is launched by.
set(HOTSPOT_APPSTREAM_ID org.quarn_hotspot.QuarnHotspot)
install(FILES desktop/${HOTSPOT_APPSTREAM_ID}.metainfo.xml DESTINATION share/metainfo)
