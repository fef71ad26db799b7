# Read by cpack for each package it makes of a static build: the files of
# component "debian" (the note for lintian) go into the .deb alone, those of
# component "rpm" (the licence where RPM-based systems keep it) into the .rpm
# alone, and the tar.gz takes neither.
if(CPACK_INSTALL_CMAKE_PROJECTS MATCHES "^([^;]*);([^;]*);ALL;/$")
  set(project "${CMAKE_MATCH_1};${CMAKE_MATCH_2}")
  set(CPACK_INSTALL_CMAKE_PROJECTS "${project};Unspecified;/")
  if(CPACK_GENERATOR STREQUAL "DEB")
    list(APPEND CPACK_INSTALL_CMAKE_PROJECTS ${project} debian /)
  elseif(CPACK_GENERATOR STREQUAL "RPM")
    list(APPEND CPACK_INSTALL_CMAKE_PROJECTS ${project} rpm /)
  endif()
endif()
