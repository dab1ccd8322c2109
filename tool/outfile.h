// Opening a split-out file without harming whatever already has its name.
#ifndef BLORBINFO_OUTFILE_H
#define BLORBINFO_OUTFILE_H

#include <cstdio>

// Opens name in the current folder for writing a resource into: creates it
// when missing, or empties an existing regular file.  Anything else that has
// the name is left exactly as it was and null is returned, with *why set to
// the text for the failure line:
//   "is a symbolic link"            a link, dangling or not, is never followed
//   "is the collection being read"  the same file as collection's stream
//   "not a regular file"            a named pipe, a device or a socket
//   the system's text               any other failure (a directory gives
//                                   "Is a directory")
// The open never blocks, and nothing is truncated before the checks pass.
// The stream returned is blocking and positioned at the start; the caller
// closes it.  *why is untouched on success.
FILE *open_split_file(const char *name, FILE *collection, const char **why);

#endif
