# CPack: `cpack -G DEB` in the build directory makes a Debian package of what `cmake --install`
# installs, under /usr, with its runtime dependencies computed from the binary.

set(DORV_PACKAGE_MAINTAINER "DORV Updater developers <dorv-updater@example.org>" CACHE STRING
    "Maintainer named in the packages")

set(CPACK_PACKAGE_NAME dorv-updater)
set(CPACK_PACKAGE_VENDOR "DORV Updater developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${DORV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware updater for DORV devices")
set(CPACK_PACKAGE_DESCRIPTION "Finds the DORV devices attached over USB by their HID interface \
and writes the built-in firmware image into a device through its bootloader. dorv-flash does the \
same from the command line, without a display, for one device or a whole bench of them. Installs \
a udev rule that lets the user of the local seat open the devices.")
if(DORV_FIRMWARE_BUILD MATCHES "^SAMPLE")
    string(APPEND CPACK_PACKAGE_DESCRIPTION " This build embeds the SAMPLE image, which is not \
firmware: not for real devices.")
endif()
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(CPACK_GENERATOR DEB)
else()
    set(CPACK_GENERATOR TGZ)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The icons are SVG files, read through Qt's SVG icon-engine plugin, which the program loads at run
# time and does not link: dpkg-shlibdeps cannot see it. The package that holds it is named after
# the release (libqt6svg6 in Debian 12, qt6-svg-plugins in 13): ask dpkg which one this system has.
set(DORV_SVG_PLUGIN_PACKAGE libqt6svg6)
find_program(DORV_DPKG_QUERY dpkg-query)
if(DORV_DPKG_QUERY)
    execute_process(COMMAND ${DORV_DPKG_QUERY} -S "*/qt6/plugins/iconengines/libqsvgicon.so"
        OUTPUT_VARIABLE _dorv_svg_owner RESULT_VARIABLE _dorv_svg_status ERROR_QUIET)
    if(_dorv_svg_status EQUAL 0)
        string(REGEX REPLACE "[:,].*" "" _dorv_svg_owner "${_dorv_svg_owner}")
        string(STRIP "${_dorv_svg_owner}" DORV_SVG_PLUGIN_PACKAGE)
    endif()
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${DORV_SVG_PLUGIN_PACKAGE}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${DORV_HOMEPAGE_URL}")

set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/screenshots/" "__pycache__")

include(CPack)
