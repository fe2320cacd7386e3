// Opening files below a folder so that nothing outside it can be reached at
// any moment: no link, ".." or absolute name leads out, even one swapped in
// while the server runs.
#ifndef PCDSERVE_FILES_H
#define PCDSERVE_FILES_H

#include <string>

namespace pcdserve {

// A descriptor of name (a relative path) below the folder descriptor
// folder, opened with flags (O_CLOEXEC added), or -1 with errno set (EXDEV
// when the name leads out). The kernel's beneath-resolution where it has
// it, else the file opened and its resolved place compared with the folder's.
int openBeneath(int folder, const std::string &name, int flags);

// A regular file below folder, opened for reading without blocking on a
// FIFO or device; -1 with errno set.
int openFileBeneath(int folder, const std::string &name);

// The path below root of an absolute path that lies in it ("" for root
// itself); false when it does not.
bool relativeTo(const std::string &root, const std::string &path, std::string &relative);

}  // namespace pcdserve

#endif
