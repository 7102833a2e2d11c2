/* Starting and stopping the scripted data service (kdx_scripted_service) from a C test,
 * and the checks the C tests report with. */
#ifndef KDX_TESTS_C_ABI_HARNESS_H_
#define KDX_TESTS_C_ABI_HARNESS_H_

#include <sys/types.h>

typedef struct harness {
  pid_t pid;
  int to_child; /* the service's standard input: closing it stops the service */
  void* from_child; /* FILE*: the service's standard output, after its first line */
  char url[320];
} harness;

/* Starts `exe` and reads its "listening on URL" line. 0 on success, -1 on failure (with a
 * message on stderr). */
int harness_start(harness* h, const char* exe);
/* Reads the service's output until a line that begins with `prefix`. 0 when one came, -1
 * when the output ended first. */
int harness_wait_line(harness* h, const char* prefix);
/* Closes the service's input and waits for it to end. Answers its exit status. */
int harness_stop(harness* h);

/* Checks: each failed check prints its place and text; harness_summary() prints the
 * closing "N passed, N failed" line and answers the process exit code. */
void harness_check(int ok, const char* file, int line, const char* what);
void harness_check_str(const char* got, const char* want, const char* file, int line,
                       const char* what);
int harness_summary(void);

#define CHECK(cond) harness_check((cond) != 0, __FILE__, __LINE__, #cond)
#define CHECK_STR(got, want) harness_check_str((got), (want), __FILE__, __LINE__, #got)

#endif /* KDX_TESTS_C_ABI_HARNESS_H_ */
