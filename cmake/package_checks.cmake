# Read by cpack before it makes a package (CPACK_PROJECT_CONFIG_FILE).

if(CPACK_GENERATOR STREQUAL "DEB")
  # Without these cpack makes a package that silently declares no
  # dependencies.
  find_program(QUORVEL_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT QUORVEL_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "The Debian package needs dpkg-shlibdeps to find its dependencies: "
      "install dpkg-dev (tools/setup-debian package installs what packaging needs).")
  endif()
  find_program(QUORVEL_FILE file)
  if(NOT QUORVEL_FILE)
    message(FATAL_ERROR "The Debian package needs file to find its programs' dependencies: "
      "install file (tools/setup-debian package installs what packaging needs).")
  endif()
endif()

# The files in the package carry one time, so that two packages made from one
# commit are the same bytes: SOURCE_DATE_EPOCH when it is set, else the last
# commit's time, else (a tree outside git) noon on the day of the latest
# release in CHANGELOG.md, as the Debian changelog dates it.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(source ${CPACK_QUORVEL_SOURCE_DIR})
  set(commit_time "")
  find_program(QUORVEL_GIT git)
  if(QUORVEL_GIT)
    # Only the tree's own repository counts, not one it happens to sit in;
    # and a checkout owned by another user is read all the same.
    execute_process(COMMAND ${QUORVEL_GIT} -c safe.directory=${source} -C ${source}
        rev-parse --show-prefix
      OUTPUT_VARIABLE prefix OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed
      ERROR_QUIET)
    if(NOT failed AND prefix STREQUAL "")
      execute_process(COMMAND ${QUORVEL_GIT} -c safe.directory=${source} -C ${source}
          log -1 --format=%ct
        OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
  endif()
  if(commit_time MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
  else()
    file(STRINGS ${source}/CHANGELOG.md release REGEX "^## [^ ]+ \\([0-9]+-[0-9]+-[0-9]+\\)"
      LIMIT_COUNT 1)
    if(NOT release MATCHES "\\(([0-9]+)-0*([0-9]+)-0*([0-9]+)\\)")
      message(FATAL_ERROR "No release date in ${source}/CHANGELOG.md to stamp the package with")
    endif()
    # Days since 1970-01-01 of a date in the Gregorian calendar.
    set(year ${CMAKE_MATCH_1})
    set(month ${CMAKE_MATCH_2})
    set(day ${CMAKE_MATCH_3})
    if(month LESS_EQUAL 2)
      math(EXPR year "${year} - 1")
      math(EXPR month "${month} + 9")
    else()
      math(EXPR month "${month} - 3")
    endif()
    math(EXPR era "${year} / 400")
    math(EXPR year_of_era "${year} - ${era} * 400")
    math(EXPR day_of_year "(153 * ${month} + 2) / 5 + ${day} - 1")
    math(EXPR day_of_era
      "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
    math(EXPR days "${era} * 146097 + ${day_of_era} - 719468")
    math(EXPR noon "${days} * 86400 + 43200")
    set(ENV{SOURCE_DATE_EPOCH} ${noon})
  endif()
endif()
string(TIMESTAMP stamp "%Y-%m-%d %H:%M:%S UTC" UTC)
message(STATUS "The package's files are dated ${stamp} (SOURCE_DATE_EPOCH=$ENV{SOURCE_DATE_EPOCH})")
