# cmake -DCHANGELOG=CHANGELOG.md -DOUTPUT=changelog -DPACKAGE=name -DMAINTAINER="Name <address>"
#       [-DFORMAT=debian|rpm -DRELEASE=n] -P changelog.cmake
# Writes the changelog of a package from CHANGELOG.md, whose releases are
# "## VERSION (YYYY-MM-DD)" or "## VERSION (YYYY-MM-DD HH:MM)" headings (UTC,
# noon when no time is given) followed by "- " items, each item's further
# lines indented by two blanks: as a Debian native package's changelog
# (FORMAT debian, the default), or as the %changelog of an RPM spec (rpm),
# each version with the package's release number RELEASE.
file(STRINGS "${CHANGELOG}" lines ENCODING UTF-8)
if(NOT FORMAT)
  set(FORMAT debian)
endif()

set(days Sat Sun Mon Tue Wed Thu Fri)
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)

# Ends the release that is open, if one is, with its trailer line (Debian).
macro(end_release)
  if(date AND FORMAT STREQUAL "debian")
    string(APPEND text "\n -- ${MAINTAINER}  ${date}\n")
  endif()
  set(date "")
endmacro()

set(text "")
set(date "")
foreach(line IN LISTS lines)
  if(line MATCHES "^## ([^ ]+) \\(([0-9]+)-([0-9]+)-([0-9]+)( [0-9][0-9]:[0-9][0-9])?\\)$")
    end_release()
    set(version "${CMAKE_MATCH_1}")
    set(year "${CMAKE_MATCH_2}")
    math(EXPR month "${CMAKE_MATCH_3}")  # without leading zero
    set(day "${CMAKE_MATCH_4}")
    set(time "12:00")
    if(CMAKE_MATCH_5)
      string(STRIP "${CMAKE_MATCH_5}" time)
    endif()
    # The day of the week, by Zeller's congruence (0 is Saturday).
    set(y ${year})
    set(m ${month})
    if(m LESS 3)
      math(EXPR m "${m} + 12")
      math(EXPR y "${y} - 1")
    endif()
    math(EXPR weekday "(${day} + 13 * (${m} + 1) / 5 + ${y} % 100 + ${y} % 100 / 4 + ${y} / 400 + 5 * (${y} / 100)) % 7")
    list(GET days ${weekday} weekday_name)
    math(EXPR month_index "${month} - 1")
    list(GET months ${month_index} month_name)
    if(text)
      string(APPEND text "\n")
    endif()
    if(FORMAT STREQUAL "rpm")
      string(APPEND text "* ${weekday_name} ${month_name} ${day} ${year} ${MAINTAINER} - ${version}-${RELEASE}\n")
    else()
      string(APPEND text "${PACKAGE} (${version}) unstable; urgency=medium\n\n")
    endif()
    set(date "${weekday_name}, ${day} ${month_name} ${year} ${time}:00 +0000")
  elseif(date AND line MATCHES "^- (.*)$")
    if(FORMAT STREQUAL "rpm")
      string(APPEND text "- ${CMAKE_MATCH_1}\n")
    else()
      string(APPEND text "  * ${CMAKE_MATCH_1}\n")
    endif()
  elseif(date AND line MATCHES "^  (.*)$")
    if(FORMAT STREQUAL "rpm")
      string(APPEND text "  ${CMAKE_MATCH_1}\n")
    else()
      string(APPEND text "    ${CMAKE_MATCH_1}\n")
    endif()
  endif()
endforeach()
end_release()
file(WRITE "${OUTPUT}" "${text}")
