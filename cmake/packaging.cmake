# Included by CMakeLists.txt. Installation and release packages: on Windows a
# ZIP with the program, its guides in German and English and the licence;
# elsewhere bin/avi-relabel, its manual pages in English and German, its
# right-click actions for file managers, and the copyright file and changelog
# Debian asks for, as a .deb, and as a .tar.gz too for the static program.
# Every file is made the same from the same sources (gzip -n keeps no time,
# folders are readable by all whatever the umask), so that two builds give the
# same packages.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# cpack makes some folders itself, which take the builder's umask: they are
# made readable by all before each package is packed.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/package_staging.cmake)
# make_notices(OUTPUT FILE TARGET NAME LIBRARIES LIBRARY... [CRLF] [BUILT_USING]):
# writes FILE at configure time from the build machine's Debian packages of the
# static libraries the compiler links for the program (scripts/make-notices).
# Only these builds need Python; a plain build does not.
function(make_notices)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  cmake_parse_arguments(PARSE_ARGV 0 notice "CRLF;BUILT_USING;COPYRIGHT" "OUTPUT;TARGET"
                        "LIBRARIES")
  set(options "")
  if(notice_CRLF)
    list(APPEND options --crlf)
  endif()
  if(notice_BUILT_USING)
    list(APPEND options --built-using)
  endif()
  if(notice_COPYRIGHT)
    list(APPEND options --copyright)
  endif()
  execute_process(COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/make-notices
                          ${options} ${notice_OUTPUT} ${PROJECT_VERSION} ${notice_TARGET}
                          ${CMAKE_CXX_COMPILER} ${notice_LIBRARIES}
                  RESULT_VARIABLE made ERROR_VARIABLE said)
  if(NOT made EQUAL 0)
    message(FATAL_ERROR "scripts/make-notices failed: ${said}")
  endif()
endfunction()

if(WIN32)
  # The guides and the licence, as Notepad shows plain text: CR LF, and the
  # guides UTF-8 with a byte-order mark. A guide's {INSTALLED} ... {END}
  # blocks are for the installer's copy (scripts/make-msi keeps those and
  # drops the {ZIP} ones); the ZIP's copy keeps its {ZIP} blocks.
  string(ASCII 239 187 191 byte_order_mark)
  foreach(text_file doc/LIESMICH.txt doc/README.txt LICENSE)
    get_filename_component(name ${text_file} NAME_WE)
    file(READ ${text_file} text)
    if(name STREQUAL "LICENSE")
      set(name LICENSE.txt)
    else()
      string(REGEX REPLACE "{INSTALLED}\n[^{]*{END}\n" "" text "${text}")
      string(REGEX REPLACE "{(ZIP|END)}\n" "" text "${text}")
      string(CONFIGURE "${byte_order_mark}${text}" text @ONLY)
      set(name ${name}.txt)
    endif()
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE ${CMAKE_BINARY_DIR}/${name} "${text}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${text_file})
  endforeach()
  # What the static program holds of MinGW-w64's runtime and GCC's libraries:
  # their packages, copyright files and licences (scripts/make-notices).
  make_notices(OUTPUT ${CMAKE_BINARY_DIR}/THIRD-PARTY-NOTICES.txt CRLF
               TARGET windows-${CMAKE_SYSTEM_PROCESSOR}
               LIBRARIES mingw32 mingwex msvcrt stdc++ gcc gcc_eh)
  install(TARGETS avi-relabel RUNTIME DESTINATION .)
  install(FILES ${CMAKE_BINARY_DIR}/LIESMICH.txt ${CMAKE_BINARY_DIR}/README.txt
          ${CMAKE_BINARY_DIR}/LICENSE.txt ${CMAKE_BINARY_DIR}/THIRD-PARTY-NOTICES.txt
          DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-${CMAKE_SYSTEM_PROCESSOR})
else()
  include(GNUInstallDirs)
  # The manual page in English and in German.
  set(man_page ${CMAKE_BINARY_DIR}/avi-relabel.1.gz)
  set(german_man_page ${CMAKE_BINARY_DIR}/de/avi-relabel.1.gz)
  set(changelog ${CMAKE_BINARY_DIR}/changelog.gz)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/de)
  add_custom_command(OUTPUT ${man_page}
    COMMAND gzip -n -9 -c ${CMAKE_SOURCE_DIR}/doc/avi-relabel.1 > ${man_page}
    DEPENDS doc/avi-relabel.1 VERBATIM)
  add_custom_command(OUTPUT ${german_man_page}
    COMMAND gzip -n -9 -c ${CMAKE_SOURCE_DIR}/doc/avi-relabel.de.1 > ${german_man_page}
    DEPENDS doc/avi-relabel.de.1 VERBATIM)
  add_custom_command(OUTPUT ${changelog}
    COMMAND ${CMAKE_COMMAND} -DCHANGELOG=${CMAKE_SOURCE_DIR}/CHANGELOG.md
            -DOUTPUT=${CMAKE_BINARY_DIR}/changelog -DPACKAGE=avi-relabel
            -DMAINTAINER=${AVI_RELABEL_MAINTAINER} -P ${CMAKE_SOURCE_DIR}/cmake/changelog.cmake
    COMMAND gzip -n -9 -f ${CMAKE_BINARY_DIR}/changelog
    DEPENDS CHANGELOG.md cmake/changelog.cmake VERBATIM)
  add_custom_target(package_files ALL DEPENDS ${man_page} ${german_man_page} ${changelog})
  # The licence as the body of the copyright file: each line indented, an
  # empty line as " .".
  file(READ LICENSE LICENSE_TEXT)
  string(STRIP "${LICENSE_TEXT}" LICENSE_TEXT)
  string(REPLACE "\n\n" "\n.\n" LICENSE_TEXT "${LICENSE_TEXT}")
  string(REPLACE "\n" "\n " LICENSE_TEXT " ${LICENSE_TEXT}")
  configure_file(dist/copyright.in copyright @ONLY)

  install(TARGETS avi-relabel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${german_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/de/man1)
  # "Relabel as XVID" in the right-click menu of Dolphin (KDE) and Nemo
  # (Cinnamon), for AVI files, in a terminal. Neither is an application entry,
  # so no desktop ever takes the tool as the program that opens AVI files.
  # KIO 5.85 and later read service menus from kio/servicemenus, older ones
  # (Debian 11) from kservices5/ServiceMenus; a later KIO that finds the same
  # file name in both shows the menu once.
  foreach(service_menus kio/servicemenus kservices5/ServiceMenus)
    install(FILES dist/avi-relabel-servicemenu.desktop RENAME avi-relabel.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/${service_menus})
  endforeach()
  install(FILES dist/avi-relabel.nemo_action DESTINATION ${CMAKE_INSTALL_DATADIR}/nemo/actions)
  install(FILES ${CMAKE_BINARY_DIR}/copyright ${changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})

  set(CPACK_GENERATOR DEB)
  if(AVI_RELABEL_STATIC)
    # One program for every 32-bit ARM, so one name for them.
    string(REGEX REPLACE "^arm.*" "arm" processor_name "${CMAKE_SYSTEM_PROCESSOR}")
    set(CPACK_GENERATOR TGZ DEB)
    set(CPACK_SYSTEM_NAME linux-${processor_name})
    # The static program needs no library, so its .deb installs on every Debian
    # and Ubuntu of its processor, however old. The note for lintian says so;
    # it goes into the .deb alone.
    install(FILES dist/lintian-overrides RENAME avi-relabel COMPONENT debian
            DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides)
    # What the static program holds of the C library and GCC's libraries:
    # their packages, copyright files and licences beside the copyright file,
    # and in the .deb their source packages as Built-Using, as Debian asks of a
    # statically linked package. CPack writes no such field: it follows the
    # Source field's value on a line of its own.
    set(libraries c stdc++ gcc gcc_eh)
    # The licences of what the static program holds, as SPDX names them: its own,
    # the C library's and GCC's runtime's (the packages' and the image's label).
    set(AVI_RELABEL_STATIC_LICENSE
        "MIT AND LGPL-2.1-or-later AND GPL-3.0-or-later WITH GCC-exception-3.1")
    make_notices(OUTPUT ${CMAKE_BINARY_DIR}/THIRD-PARTY-NOTICES TARGET linux-${processor_name}
                 LIBRARIES ${libraries})
    make_notices(OUTPUT ${CMAKE_BINARY_DIR}/built-using TARGET linux-${processor_name}
                 LIBRARIES ${libraries} BUILT_USING)
    file(STRINGS ${CMAKE_BINARY_DIR}/built-using built_using)
    # The copyright file names their licences too, so that a system that keeps
    # only copyright files (dpkg's path-exclude of /usr/share/doc/*) keeps them.
    make_notices(OUTPUT ${CMAKE_BINARY_DIR}/copyright-libraries TARGET linux-${processor_name}
                 LIBRARIES ${libraries} COPYRIGHT)
    file(READ ${CMAKE_BINARY_DIR}/copyright-libraries STATIC_COPYRIGHT)
    configure_file(dist/copyright.in copyright @ONLY)
    set(CPACK_DEBIAN_PACKAGE_SOURCE "avi-relabel\nBuilt-Using: ${built_using}")
    install(FILES ${CMAKE_BINARY_DIR}/THIRD-PARTY-NOTICES DESTINATION ${CMAKE_INSTALL_DOCDIR})
    set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/package_components.cmake)
    # An .rpm too, for the processors that RPM-based systems run on.
    string(REGEX MATCH "^(x86_64|aarch64|i686|riscv64)$" rpm_architecture
           "${CMAKE_SYSTEM_PROCESSOR}")
    if(rpm_architecture)
      list(APPEND CPACK_GENERATOR RPM)
    endif()
  else()
    # The library versions the program needs, as dpkg-shlibdeps reads them off it.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  endif()
  # Debian's name for the processor, as the cross compiler's triplet gives it;
  # armhf and armel both take the ARMv5TE program, so it can be chosen.
  set(default_architecture "")
  if(CMAKE_CROSSCOMPILING)
    execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -q DEB_HOST_ARCH
                    OUTPUT_VARIABLE default_architecture
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endif()
  set(AVI_RELABEL_DEB_ARCHITECTURE "${default_architecture}" CACHE STRING
      "The Debian architecture of the .deb (empty: this machine's)")
  if(AVI_RELABEL_DEB_ARCHITECTURE)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${AVI_RELABEL_DEB_ARCHITECTURE})
  endif()
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "relabel DivX-coded AVI files as XVID, in place")
set(CPACK_PACKAGE_DESCRIPTION "avi-relabel looks at the two codec codes of each named AVI file, the
first stream's handler code and its bitmap compression code. When both read
DIVX or DX50, it overwrites both with XVID in place, so that players and
devices that accept only XVID play the file. No other byte changes and the
file keeps its length: the 80 bytes from one code to the other are read and
written back in one piece, so a large file takes as long as a small one.
Each file is reported in one German line; then the tool waits for Enter,
unless its input has ended (</dev/null). The package adds
'Relabel as XVID' to the right-click menu of AVI files in Dolphin and Nemo.")
set(CPACK_PACKAGE_VENDOR "the avi-relabel developers")
set(CPACK_PACKAGE_CONTACT "${AVI_RELABEL_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
if(rpm_architecture)
  include(cmake/rpm_package.cmake)
endif()
include(CPack)
