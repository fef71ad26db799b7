# Run by cpack after it has installed a package's files into its staging
# folder and before it packs them. Every folder becomes readable by all
# (0755): cpack makes some of them itself (usr/, share/, a tar.gz's top
# folder), and those take the builder's umask whatever the install rules say.
# With SOURCE_DATE_EPOCH set, every file and folder takes that time, so that
# a package that keeps file times (the .rpm) does not keep the checkout's.
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(entry "${CPACK_TEMPORARY_DIRECTORY}" ${entries})
  if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
    file(CHMOD "${entry}" DIRECTORY_PERMISSIONS
         OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" "${CPACK_TEMPORARY_DIRECTORY}"
                          ${entries} COMMAND_ERROR_IS_FATAL ANY)
endif()
