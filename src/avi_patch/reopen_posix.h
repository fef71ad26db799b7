#ifndef AVI_RELABEL_AVI_PATCH_REOPEN_POSIX_H
#define AVI_RELABEL_AVI_PATCH_REOPEN_POSIX_H

// The opens of a file that was looked at (look_posix.h), on POSIX: the same
// file whatever its name names by now, never waiting in the kernel, and
// tried again while another program holds a lease on it.

#include <csignal>

#include "avi_patch/look_posix.h"

/// Returns the program's own /proc/self/fd folder, opened at the first call and held, or
/// -1 where it is not the kernel's procfs (missing, closed to the user, something over it).
int proc_fd_folder(UsableCalls& usable);

/// Lets go of the folder when it is another process's (the program's before a fork).
void forget_proc_fd_folder_of_another_process(UsableCalls& usable);

/// Writes into name the name of descriptor fd's entry in that folder.
void fd_entry_name(int fd, char (&name)[16]);

/// Opens the file look found with access (O_RDONLY or O_RDWR), through via (a descriptor
/// of the same file), blocking once open and above the standard streams; a leased file is
/// tried again until its holder lets go or stop_waiting is set. Returns it, or -1.
int open_waiting_for_lease(UsableCalls& usable, const Look& look, int via, int access,
                           const volatile std::sig_atomic_t& stop_waiting);

#endif  // AVI_RELABEL_AVI_PATCH_REOPEN_POSIX_H
