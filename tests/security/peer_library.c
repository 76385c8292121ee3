/* A library a user tries to run inside the coordinator, preloaded (LD_PRELOAD) or as an auditor
 * (LD_AUDIT): when it is loaded it appends the process id to the file PEER_LIBRARY_MARKER names. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

__attribute__((constructor)) static void loaded(void) {
  const char* marker = getenv("PEER_LIBRARY_MARKER");
  if (marker == NULL) return;
  int fd = open(marker, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  char line[32];
  int n = snprintf(line, sizeof line, "%d\n", (int)getpid());
  if (n > 0) (void)!write(fd, line, (size_t)n);
  close(fd);
}

/* The auditing interface's entry: accepts the version it is offered. */
unsigned int la_version(unsigned int version) { return version; }
