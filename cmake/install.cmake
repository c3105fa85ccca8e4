# What `cmake --install` puts under the prefix, and the Debian package CPack makes of it
# (scripts/package.sh). The files besides the program live in data/.
include(GNUInstallDirs)

set(VELZA_MAINTAINER "Velza maintainers <velza@velza.example.org>" CACHE STRING
    "Maintainer named in the Debian package and its changelog")

# Dates in the generated files follow SOURCE_DATE_EPOCH when it is set, so that two builds of one
# version give the same package.
string(TIMESTAMP VELZA_MAN_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP VELZA_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

set(_data ${PROJECT_SOURCE_DIR}/data)
set(_gen ${PROJECT_BINARY_DIR}/data)
configure_file(${_data}/velza.1.in ${_gen}/velza.1 @ONLY)
configure_file(${_data}/changelog.in ${_gen}/changelog @ONLY)

# The copyright file carries the licence text of LICENSE in the layout Debian reads: every line
# indented by one space, an empty line written as " .".
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE _license_lines)
list(REMOVE_AT _license_lines 0)  # "MIT License": the Expat licence by its Debian name
set(VELZA_LICENSE_TEXT "")
set(_started FALSE)
foreach(_line IN LISTS _license_lines)
    if(NOT _started AND _line STREQUAL "")
        continue()
    endif()
    set(_started TRUE)
    if(_line STREQUAL "")
        string(APPEND VELZA_LICENSE_TEXT " .\n")
    else()
        string(APPEND VELZA_LICENSE_TEXT " ${_line}\n")
    endif()
endforeach()
string(STRIP "${VELZA_LICENSE_TEXT}" VELZA_LICENSE_TEXT)
set(VELZA_LICENSE_TEXT " ${VELZA_LICENSE_TEXT}")
configure_file(${_data}/copyright.in ${_gen}/copyright @ONLY)

# Manual pages and the changelog go in compressed, without a time stamp in the gzip header.
find_program(VELZA_GZIP gzip REQUIRED)
add_custom_command(
    OUTPUT ${_gen}/velza.1.gz ${_gen}/changelog.gz
    COMMAND sh -c "'${VELZA_GZIP}' -9nc velza.1 > velza.1.gz"
    COMMAND sh -c "'${VELZA_GZIP}' -9nc changelog > changelog.gz"
    DEPENDS ${_gen}/velza.1 ${_gen}/changelog
    WORKING_DIRECTORY ${_gen}
    VERBATIM)
add_custom_target(velza_data ALL DEPENDS ${_gen}/velza.1.gz ${_gen}/changelog.gz)

install(TARGETS velza RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${_gen}/velza.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_data}/velza.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME velza)
if(VELZA_GUI)
    # Named by the window's application id, so that desktops match the running window to it.
    install(FILES ${_data}/com.norvane.velza.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    install(FILES ${_data}/com.norvane.velza.svg
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()
# A version with a Debian revision ("1.2-1") makes a non-native package, whose changelog has
# another name.
if(VELZA_VERSION MATCHES "-")
    set(_changelog_name changelog.Debian.gz)
else()
    set(_changelog_name changelog.gz)
endif()
install(FILES ${_gen}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${_gen}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME ${_changelog_name})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velza)
set(CPACK_PACKAGE_VERSION "${VELZA_VERSION}")
set(CPACK_PACKAGE_VENDOR "Velza maintainers")
set(CPACK_PACKAGE_CONTACT "${VELZA_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "cast media files and streams to UPnP/DLNA TVs and players")
# Debian shows the description as it is: lines of at most 80 characters.
set(CPACK_PACKAGE_DESCRIPTION
    "Velza casts local video, audio and image files, or HTTP media streams, to
UPnP/DLNA Media Renderers such as smart TVs and network players on the local
network. It finds renderers by SSDP, serves the media itself over HTTP with
the DLNA headers that TVs expect (range requests, optional live transcoding
with ffmpeg), drives the renderer with SOAP calls and follows its state
through UPnP events, with play/pause, stop, mute and volume.

It has a terminal interface (ncurses) and a desktop window (Qt 6).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VELZA_PROJECT_URL}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ffmpeg)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
