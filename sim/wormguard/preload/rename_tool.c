/* A program of the library's tests: one rename call, without any runtime of ours, so that
 * the library can be preloaded into it as into the file server.
 *   rename_tool rename|renameat|renameat2|exchange <from> <to>
 * The exit code is the call's errno, 0 when it renamed. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc != 4) return 100;
  int rc = -1;
  errno = EINVAL;
  if (strcmp(argv[1], "rename") == 0) rc = rename(argv[2], argv[3]);
  if (strcmp(argv[1], "renameat") == 0) rc = renameat(AT_FDCWD, argv[2], AT_FDCWD, argv[3]);
  if (strcmp(argv[1], "renameat2") == 0) rc = renameat2(AT_FDCWD, argv[2], AT_FDCWD, argv[3], 0);
  if (strcmp(argv[1], "exchange") == 0) rc = renameat2(AT_FDCWD, argv[2], AT_FDCWD, argv[3], RENAME_EXCHANGE);
  return rc == 0 ? 0 : errno;
}
