# What is installed, and the packages made from it.
#
# `cmake --install` puts the programs in bin/ under the prefix the player
# chooses. The Debian package lays out like Debian's own games: the programs
# in /usr/games, the manual pages compressed, the copyright and changelog in
# /usr/share/doc/quorvel. The two layouts are two install components; CPack
# takes the distribution's, which QUORVEL_DISTRIBUTION_LAYOUT makes the
# default of `cmake --install`.

# Who makes the package and where the game lives: a distributor sets these
# (cmake -DQUORVEL_MAINTAINER=...). The defaults name the project alone, on
# example.org, the domain kept for examples.
set(QUORVEL_MAINTAINER "quorvel developers <quorvel@example.org>" CACHE STRING
  "The package's maintainer, as Name <address>")
set(QUORVEL_HOMEPAGE "https://example.org/quorvel/" CACHE STRING "The game's home page")
set(QUORVEL_APPSTREAM_ID "org.example.quorvel" CACHE STRING
  "The AppStream id: the maintainer's domain reversed, then the game's name")

if(NOT WIN32)
  find_package(Python3 COMPONENTS Interpreter)
  if(NOT Python3_FOUND)
    message(FATAL_ERROR "The build writes the changelog and the AppStream data with Python: "
      "install python3 (tools/setup-debian play installs what the build needs)")
  endif()
endif()
set(staged ${PROJECT_BINARY_DIR}/staged)
file(MAKE_DIRECTORY ${staged})

# Manual pages, with the version of the build, compressed as Debian installs
# them: no name, no time stamp.
find_program(GZIP gzip)
set(compressed_pages)
set(QUORVEL_VERSION ${PROJECT_VERSION})
foreach(page quorvel.6 quorvel-keys.6)
  configure_file(${PROJECT_SOURCE_DIR}/doc/${page} ${staged}/${page} @ONLY)
  add_custom_command(OUTPUT ${staged}/${page}.gz
    COMMAND ${GZIP} -9n -c ${staged}/${page} > ${staged}/${page}.gz
    DEPENDS ${staged}/${page} VERBATIM)
  list(APPEND compressed_pages ${staged}/${page}.gz)
endforeach()

# The changelog, made from CHANGELOG.md.
add_custom_command(OUTPUT ${staged}/changelog.gz
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/debian_changelog.py
    ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${QUORVEL_MAINTAINER} ${staged}/changelog
  COMMAND ${GZIP} -9nf ${staged}/changelog
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/tools/debian_changelog.py
  VERBATIM)

# The copyright file, in Debian's machine-readable form, from LICENSE: the
# permission notice onwards, each line indented, blank lines as " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
string(FIND "${license_text}" "Permission is hereby granted" notice_start)
string(SUBSTRING "${license_text}" ${notice_start} -1 license_notice)
string(STRIP "${license_notice}" license_notice)
string(REPLACE "\n\n" "\n.\n" license_notice "${license_notice}")
string(REPLACE "\n" "\n " QUORVEL_LICENSE_BODY " ${license_notice}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${staged}/copyright @ONLY)

# The AppStream metainfo, with the releases of CHANGELOG.md.
set(metainfo ${staged}/${QUORVEL_APPSTREAM_ID}.metainfo.xml)
add_custom_command(OUTPUT ${metainfo}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/appstream_metainfo.py
    ${PROJECT_SOURCE_DIR}/packaging/quorvel.metainfo.xml.in ${PROJECT_SOURCE_DIR}/CHANGELOG.md
    ${PROJECT_VERSION} ${QUORVEL_APPSTREAM_ID} ${QUORVEL_HOMEPAGE} ${metainfo}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/quorvel.metainfo.xml.in ${PROJECT_SOURCE_DIR}/CHANGELOG.md
    ${PROJECT_SOURCE_DIR}/tools/appstream_metainfo.py ${PROJECT_SOURCE_DIR}/tools/debian_changelog.py
  VERBATIM)
set(icon ${PROJECT_SOURCE_DIR}/packaging/quorvel.svg)

if(NOT WIN32)
  add_custom_target(quorvel_package_files ALL
    DEPENDS ${compressed_pages} ${staged}/changelog.gz ${metainfo})
endif()

# The two layouts, as two install components: `prefix`, the player's, and
# `distribution`, a distribution's package (Debian's games: the programs in
# games/, the licence in the copyright file alone, the changelog, and
# lintian's override). A distributor's build passes
# -DQUORVEL_DISTRIBUTION_LAYOUT=ON so that a plain install lays out the
# distribution's; the cpack package is made from that same component.
option(QUORVEL_DISTRIBUTION_LAYOUT
  "Install as a distribution's package lays out: programs in games/, no licence file" OFF)

# The menu entry names the program where it is installed, which is known
# for sure only at install time; it goes into the install manifest, so that
# what is installed can be removed by it.
function(quorvel_install_menu_entry component bindir exclude)
  install(CODE "
    set(QUORVEL_DESKTOP_EXEC \"\${CMAKE_INSTALL_PREFIX}/${bindir}/quorvel\")
    set(entry \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications/quorvel.desktop\")
    message(STATUS \"Installing: \${entry}\")
    configure_file(${PROJECT_SOURCE_DIR}/packaging/quorvel.desktop.in \${entry} @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${entry}\")"
    COMPONENT ${component} ${exclude})
endfunction()

if(WIN32)
  install(TARGETS quorvel quorvel-keys RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES LICENSE DESTINATION .)
else()
  set(prefix_excluded EXCLUDE_FROM_ALL)
  set(distribution_excluded "")
  if(NOT QUORVEL_DISTRIBUTION_LAYOUT)
    set(prefix_excluded "")
    set(distribution_excluded EXCLUDE_FROM_ALL)
  endif()
  foreach(layout prefix distribution)
    set(excluded ${${layout}_excluded})
    if(layout STREQUAL "prefix")
      set(bindir ${CMAKE_INSTALL_BINDIR})
      set(docs LICENSE packaging/README)
    else()
      set(bindir games)
      set(docs ${staged}/copyright ${staged}/changelog.gz packaging/README)
    endif()
    install(TARGETS quorvel quorvel-keys RUNTIME DESTINATION ${bindir}
      COMPONENT ${layout} ${excluded})
    install(FILES ${compressed_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man6
      COMPONENT ${layout} ${excluded})
    quorvel_install_menu_entry(${layout} ${bindir} "${excluded}")
    install(FILES ${docs} DESTINATION ${CMAKE_INSTALL_DOCDIR}
      COMPONENT ${layout} ${excluded})
    install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
      COMPONENT ${layout} ${excluded})
    install(FILES ${metainfo} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo
      COMPONENT ${layout} ${excluded})
  endforeach()
  install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
    RENAME quorvel COMPONENT distribution ${distribution_excluded})
  # As Debian's own packages are stripped: the compiler's note of itself
  # (.comment) and the .note section go too.
  find_program(QUORVEL_OBJCOPY NAMES ${CMAKE_OBJCOPY} objcopy)
  install(CODE "
    foreach(program quorvel quorvel-keys)
      execute_process(COMMAND ${QUORVEL_OBJCOPY} --remove-section=.comment --remove-section=.note
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/games/\${program}\" COMMAND_ERROR_IS_FATAL ANY)
    endforeach()" COMPONENT distribution ${distribution_excluded})
endif()

set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VENDOR "The quorvel developers")
set(CPACK_PACKAGE_CONTACT "${QUORVEL_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "puzzle game: make a grid of switches match a model")
set(CPACK_PACKAGE_DESCRIPTION "A 3 by 3 grid of switches in a text terminal: Space inverts a\n\
cross of them, and the grid must come to equal the model of the chosen level.\n\
It plays with true key press and release where the terminal reports them.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${QUORVEL_HOMEPAGE}")
# At package time: the tools the package needs are there, and its files are
# stamped with the last commit's time (cmake/package_checks.cmake).
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package_checks.cmake)
set(CPACK_QUORVEL_SOURCE_DIR ${PROJECT_SOURCE_DIR})
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL distribution)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
endif()
include(CPack)
