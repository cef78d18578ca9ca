# Read by cpack before it makes a package (CPACK_PROJECT_CONFIG_FILE). Every
# boot of a build loads the guest kernel and its device tree from the data
# folder, and neither is in git: a package made without them installs, but
# cannot build an image. So cpack refuses, unless asked by name for such a
# package to inspect (HOTSPOT_PACKAGE_WITHOUT_KERNEL, as a CMake option or
# `cpack -D HOTSPOT_PACKAGE_WITHOUT_KERNEL=ON`).
if(HOTSPOT_PACKAGE_WITHOUT_KERNEL OR CPACK_HOTSPOT_PACKAGE_WITHOUT_KERNEL)
  set(hotspot_without_kernel ON)
endif()
set(hotspot_missing "")
foreach(file IN LISTS CPACK_HOTSPOT_KERNEL_FILES)
  set(size 0)
  if(EXISTS "${file}" AND NOT IS_DIRECTORY "${file}")
    file(SIZE "${file}" size)
  endif()
  if(size EQUAL 0)
    list(APPEND hotspot_missing "${file}")
  endif()
endforeach()
if(hotspot_missing AND NOT hotspot_without_kernel)
  list(JOIN hotspot_missing ", " hotspot_missing_text)
  message(FATAL_ERROR
    "The guest kernel is missing (${hotspot_missing_text}): a package without it "
    "cannot build images. Make it first with scripts/build-vexpress-kernel (about 25 "
    "minutes), then run cpack again; for a package to inspect only, run "
    "cpack -D HOTSPOT_PACKAGE_WITHOUT_KERNEL=ON (or configure with "
    "-DHOTSPOT_PACKAGE_WITHOUT_KERNEL=ON).")
elseif(hotspot_missing)
  message(WARNING "Making a package without the guest kernel, for inspection only: it cannot "
                  "build images (HOTSPOT_PACKAGE_WITHOUT_KERNEL).")
endif()
