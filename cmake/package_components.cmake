# Read by cpack for each package it makes of a static build: the note for
# lintian (component "debian") goes into the .deb, not into the .tar.gz.
if(CPACK_GENERATOR STREQUAL "TGZ")
  string(REPLACE ";ALL;" ";Unspecified;" CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_INSTALL_CMAKE_PROJECTS}")
endif()
