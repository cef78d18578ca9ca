# What `cmake --install` adds beside the program, its data folder and its
# desktop entry (top CMakeLists) for a Debian system, and the .deb that
# CPack makes of it all: `cd build && cpack -G DEB` writes
# quarn-hotspot_<version>_<arch>.deb (tests/install/debian_package.sh
# checks it).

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

set(HOTSPOT_PACKAGE_MAINTAINER "Quarn Hotspot maintainers <maintainers@quarn-hotspot.org>"
  CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarn-hotspot)
set(CPACK_PACKAGE_VENDOR "Quarn Hotspot")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${HOTSPOT_PACKAGE_MAINTAINER}")
# The synopsis line of the package's description; the lines after it follow.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "build SD-card images for offline Raspberry Pi WiFi hotspots")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed programs without their debugging sections, as Debian ships them.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://quarn-hotspot.org")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "\
Quarn Hotspot builds a ready-to-use SD-card image for a Raspberry Pi that
serves educational content (Wikipedia and other ZIM files, apps, videos) as
an offline WiFi hotspot. A build downloads a master image and the chosen
content into a cache, boots the image in an ARM emulator to provision it,
fills its exFAT data partition, shrinks it and may write it to SD cards,
checking each write.
.
The program opens a GTK window; its console tools (cli, image, cache, wipe,
mirror, receipt, write) build, plan and check images from scripts and make
content mirrors for builds without the internet.")
# The shared libraries, as dpkg-shlibdeps finds them in the program and the
# flasher.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs every build runs: the downloader and the CA bundle it is
# given, the emulator and qemu-img, mkfs.exfat, UDisks2 (the default way to
# the image's data partition; --root mode uses losetup and mount instead),
# mtools (the first-boot files that master creation writes into the plain
# image's boot partition).
# tar, lsblk and cat come from essential packages, which need no mention.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "aria2, ca-certificates, qemu-system-arm, qemu-utils, exfatprogs, udisks2, mount, mtools, dosfstools")
# Needed only on some hosts or for some paths: exfat-fuse where the kernel
# has no exFAT driver; pkexec (the window) and sudo (the console) to write or
# wipe a card as a user who is not root; xdg-screensaver, which holds the
# screensaver off during a build.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "exfat-fuse, pkexec | policykit-1, sudo, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The guest kernel goes along with the data folder (top CMakeLists); cpack
# refuses to make a package without it (cmake/package_kernel_check.cmake)
# unless this is on.
option(HOTSPOT_PACKAGE_WITHOUT_KERNEL
  "Let cpack make a package without the guest kernel, for inspection only: it cannot build images"
  OFF)
set(CPACK_HOTSPOT_PACKAGE_WITHOUT_KERNEL ${HOTSPOT_PACKAGE_WITHOUT_KERNEL})
set(CPACK_HOTSPOT_KERNEL_FILES
  "${PROJECT_SOURCE_DIR}/data/vexpress-boot/zImage"
  "${PROJECT_SOURCE_DIR}/data/vexpress-boot/vexpress-v2p-ca15_a7.dtb")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package_kernel_check.cmake)

include(CPack)
