/* Runs a program as a child process joined by two pipes, and tallies the results of checks.
   harness_start forks and executes it, then keeps the write end of the child's input and a stream
   on its output in the harness struct. harness_wait_line reads on from that stream, and
   harness_stop closes both ends and reaps the child. The checks share two static counters, which
   harness_summary turns into the exit code. */
#define _POSIX_C_SOURCE 200809L
#include "harness.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static int g_passed;
static int g_failed;

int harness_start(harness* h, const char* exe) {
  int in_pipe[2], out_pipe[2];
  memset(h, 0, sizeof *h);
  h->pid = -1;
  /* -1 marks the descriptor as unused: the 0 left by memset is a valid descriptor, which
     harness_stop would close. */
  h->to_child = -1;
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) {
    perror("pipe");
    return -1;
  }
  h->pid = fork();
  if (h->pid < 0) {
    perror("fork");
    return -1;
  }
  if (h->pid == 0) {
    dup2(in_pipe[0], STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    close(in_pipe[0]);
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(out_pipe[1]);
    execl(exe, exe, (char*)NULL);
    perror("execl");
    _exit(127);
  }
  /* The parent drops its copy of the child's ends. With out_pipe[1] still open here, fgets would
     not see end of output when the child dies. */
  close(in_pipe[0]);
  close(out_pipe[1]);
  h->to_child = in_pipe[1];
  FILE* out = fdopen(out_pipe[0], "r");
  char line[300];
  const char prefix[] = "listening on ";
  if (!out || !fgets(line, sizeof line, out) || strncmp(line, prefix, strlen(prefix)) != 0) {
    fprintf(stderr, "the scripted service did not start\n");
    if (out) fclose(out);
    harness_stop(h);
    return -1;
  }
  h->from_child = out;
  line[strcspn(line, "\r\n")] = '\0';
  snprintf(h->url, sizeof h->url, "%s", line + strlen(prefix));
  return 0;
}

int harness_wait_line(harness* h, const char* prefix) {
  char line[300];
  if (!h->from_child) return -1;
  while (fgets(line, sizeof line, (FILE*)h->from_child))
    if (strncmp(line, prefix, strlen(prefix)) == 0) return 0;
  return -1;
}

int harness_stop(harness* h) {
  int status = 0;
  if (h->from_child) fclose((FILE*)h->from_child);
  h->from_child = NULL;
  /* This close must come before waitpid, because a child that waits for the end of its input would
     otherwise be waited for without end. */
  if (h->to_child >= 0) close(h->to_child);
  h->to_child = -1;
  if (h->pid > 0) waitpid(h->pid, &status, 0);
  h->pid = -1;
  return status;
}

void harness_check(int ok, const char* file, int line, const char* what) {
  if (ok) {
    ++g_passed;
  } else {
    ++g_failed;
    fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  }
}

void harness_check_str(const char* got, const char* want, const char* file, int line,
                       const char* what) {
  int ok = got && want && strcmp(got, want) == 0;
  harness_check(ok, file, line, what);
  if (!ok) fprintf(stderr, "    got:  \"%s\"\n    want: \"%s\"\n", got ? got : "(null)", want);
}

int harness_summary(void) {
  printf("%d passed, %d failed\n", g_passed, g_failed);
  return g_failed == 0 ? 0 : 1;
}
