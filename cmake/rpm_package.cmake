# The .rpm of a static Linux build, for Fedora, openSUSE, RHEL and their kin:
# the files of the .deb, the licence where those systems keep it, and a
# %changelog made from CHANGELOG.md. Included by CMakeLists.txt, with
# rpm_architecture set to the target's processor as RPM names it.
set(CPACK_RPM_PACKAGE_ARCHITECTURE ${rpm_architecture})
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
# The static program holds parts of the C library and of GCC's runtime.
set(CPACK_RPM_PACKAGE_LICENSE "${AVI_RELABEL_STATIC_LICENSE}")
# The .deb's summary and description; the summary capitalized, as RPM's
# convention has it.
string(SUBSTRING "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}" 0 1 first_letter)
string(SUBSTRING "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}" 1 -1 rest_of_summary)
string(TOUPPER "${first_letter}" first_letter)
set(CPACK_RPM_PACKAGE_SUMMARY "${first_letter}${rest_of_summary}")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# Installed where the files say, with nothing it depends on: the program is
# static.
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_PACKAGE_AUTOREQPROV OFF)
# The folders of the system belong to its filesystem package; those of the
# file managers the package owns with them (as Fedora lets packages share a
# folder no dependency brings), so that its removal leaves none behind on a
# system without KDE or Nemo.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/man /usr/share/man/man1 /usr/share/man/de /usr/share/man/de/man1
    /usr/share/licenses)
# The notices of the libraries the program holds are licences too, kept where
# a system that leaves out documentation (rpm --excludedocs) keeps them.
install(FILES LICENSE ${CMAKE_BINARY_DIR}/THIRD-PARTY-NOTICES COMPONENT rpm
        DESTINATION ${CMAKE_INSTALL_DATADIR}/licenses/avi-relabel)
set(CPACK_RPM_USER_FILELIST "%license /usr/share/licenses/avi-relabel/LICENSE"
    "%license /usr/share/licenses/avi-relabel/THIRD-PARTY-NOTICES")
# The same bytes from the same sources: build time from SOURCE_DATE_EPOCH
# (file times too: cmake/package_staging.cmake), no build host name, no
# build-id links beside the program, one compression whatever the builder's
# rpm would choose, and the files as the build made them: rpmbuild's own
# stripping and compressing (brp-*) would change the program only where the
# builder's binutils read it.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${AVI_RELABEL_MAINTAINER}
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _buildhost reproducible
%define _build_id_links none
%define _binary_payload w9.gzdio
%define __os_install_post %{nil}")
set(rpm_changelog ${CMAKE_BINARY_DIR}/rpm-changelog)
execute_process(COMMAND ${CMAKE_COMMAND} -DCHANGELOG=${CMAKE_SOURCE_DIR}/CHANGELOG.md
                        -DOUTPUT=${rpm_changelog} -DPACKAGE=avi-relabel
                        -DMAINTAINER=${AVI_RELABEL_MAINTAINER} -DFORMAT=rpm
                        -DRELEASE=${CPACK_RPM_PACKAGE_RELEASE}
                        -P ${CMAKE_SOURCE_DIR}/cmake/changelog.cmake
                COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/CHANGELOG.md)
set(CPACK_RPM_CHANGELOG_FILE ${rpm_changelog})
