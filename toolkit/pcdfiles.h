// Opening the files a pack leads to: regular files only, never blocking on a
// FIFO or a device, and names found whatever their case.
#ifndef PCDFILES_H
#define PCDFILES_H

#include <cstddef>

#include "pcdpriv.h"

// Opens name (relative to folder, or AT_FDCWD) for reading into *fd. Anything
// but a regular file (a FIFO, a device, a socket, a folder) is refused with
// pcdStatusUnsupported (a folder: EISDIR) before a byte is read; otherwise
// the system error.
PCDstatus pcdOpenRegular(int folder, const char *name, int *fd);

// pcdStatusOk when fd is a regular file, pcdStatusUnsupported when it is
// something else, the system error when it cannot be asked.
PCDstatus pcdCheckRegular(int fd);

// Opens an entry of folder as pcdOpenRegular does (or, with wantFolder, as a
// folder): the exact name first, then an entry equal to it ignoring the case
// of A-Z, with or without a ";1" version suffix, as copies of discs show
// them. found (foundBytes, may be null) receives the entry's own name.
PCDstatus pcdOpenEntry(int folder, const char *name, bool wantFolder, int *fd, char *found,
                       size_t foundBytes);

// False after PCDsetFollowLinks(0): an entry of a folder (not a path from
// the caller) that is a symbolic link is refused as pcdStatusUnsupported.
bool pcdFollowLinks();

#endif  // PCDFILES_H
