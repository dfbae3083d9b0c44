/*
 * Child processes for the external-program stages.  The child's standard
 * input and output are pipes whose library ends are non-blocking and
 * close-on-exec, so children started by stacked stages never hold each
 * other's pipe ends.  No shell is involved: a command is split into words
 * at blanks and run from the search path.
 */
#ifndef TOTE_PROGRAM_CHILD_H_INCLUDED
#define TOTE_PROGRAM_CHILD_H_INCLUDED

#include <string>
#include <vector>
#include <sys/types.h>

/* The words of `command`, separated by blanks and tabs.  Empty when the
 * command has no words. */
std::vector<std::string> __tote_split_command(const char *command);

/* Starts argv[0] (looked up on the search path) with `argv`.  On success
 * returns the child's id and stores the write end of its standard input
 * and the read end of its standard output; -1 on failure.  SIGPIPE is
 * ignored in the calling process from then on (a child that exits early
 * must not kill it), and restored to the default in the child. A child
 * that cannot run the program exits with status 254. */
pid_t __tote_create_child(const std::vector<std::string> &argv, int *child_stdin,
                          int *child_stdout);
/* The same with the words of `command`. */
pid_t __tote_create_child(const char *command, int *child_stdin, int *child_stdout);

/* Waits until the stdin end can be written or the stdout end read; an end
 * of -1 is left out. */
void __tote_check_child(int child_stdin, int child_stdout);

/* waitpid retried on EINTR; returns its result and stores the status. */
pid_t __tote_wait_child(pid_t child, int *status);

/* Switches a descriptor between blocking and non-blocking mode. */
void __tote_set_blocking(int fd, bool blocking);

#endif
