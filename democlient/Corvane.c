/* The demo client component, Corvane.so: what the launcher hands the process over to
 * in the demo and the tests, in place of the maker's client.
 *
 * The launcher loads it after checking its signature and calls its one export, Run,
 * with the launcher's arguments, the folder and session options and, after a "--", the
 * pass-through arguments (no program path, no terminating null entry). It
 *   - prints one line with the number of arguments and one line per argument, the
 *     values of sign-in and token options hidden as the launcher hides them in its log;
 *   - holds the configuration lock "lockfile" in <--user-data-root>/Config while it runs,
 *     so that a launcher started meanwhile hands over at once, as it would to a running
 *     client;
 *   - with --corvane-wait-for=<file>, stays in Run (holding the lock) until that file
 *     exists, at most a minute;
 *   - returns the value of --corvane-result=<n> (0 without it); 101, the launcher's
 *     restart, only when the arguments carry no --restart-timestamp, so the restarted
 *     launcher's component ends the chain with 0;
 *   - when the environment names a file in CORVANE_REPORT_FILE, appends "loaded" to it
 *     as soon as it is loaded, and when Run is entered the time (the monotonic clock in
 *     nanoseconds) and its arguments, one a line.
 * Built with CORVANE_PADDING_BYTES, it carries that many bytes of constant data, to be a
 * component of a chosen size. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#ifdef CORVANE_PADDING_BYTES
static const unsigned char kPadding[CORVANE_PADDING_BYTES] = {1};
#endif

/* The byte the program's file locks lock (base/platform/FileLock.cpp). */
static const off_t kLockOffset = (off_t)0x7FFFFFFF00000000LL;

static const char* Value(int32_t count, char** arguments, const char* name) {
  size_t length = strlen(name);
  for (int32_t i = 0; i < count; ++i) {
    if (strncmp(arguments[i], name, length) == 0 && arguments[i][length] == '=') return arguments[i] + length + 1;
  }
  return NULL;
}

/* Options whose values are never printed. */
static const char* const kSecretOptions[] = {"--login.", "--partner-plus-token", "--landing-token",
                                             "--vso-auth.password", "--vellclient-auth-token",
                                             "--agent-auth-token"};

static void PrintArgument(const char* argument) {
  for (size_t i = 0; i < sizeof(kSecretOptions) / sizeof(kSecretOptions[0]); ++i) {
    const char* equals = strchr(argument, '=');
    if (strncmp(argument, kSecretOptions[i], strlen(kSecretOptions[i])) == 0 && equals != NULL) {
      printf("Corvane:   %.*s=<redacted>\n", (int)(equals - argument), argument);
      return;
    }
  }
  printf("Corvane:   %s\n", argument);
}

static int HasPrefix(int32_t count, char** arguments, const char* prefix) {
  for (int32_t i = 0; i < count; ++i) {
    if (strncmp(arguments[i], prefix, strlen(prefix)) == 0) return 1;
  }
  return 0;
}

/* Takes the configuration lock; the descriptor, or -1 when it could not be taken. */
static int HoldLock(const char* userDataRoot, char* path, size_t size) {
  if (userDataRoot == NULL) return -1;
  snprintf(path, size, "%s/Config", userDataRoot);
  mkdir(userDataRoot, 0755);
  mkdir(path, 0755);
  snprintf(path, size, "%s/Config/lockfile", userDataRoot);
  int descriptor = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (descriptor < 0) return -1;
  struct flock lock = {0};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kLockOffset;
  lock.l_len = 1;
  if (fcntl(descriptor, F_OFD_SETLK, &lock) != 0) {
    close(descriptor);
    return -1;
  }
  return descriptor;
}

static FILE* OpenReport(void) {
  const char* path = getenv("CORVANE_REPORT_FILE");
  return path == NULL || *path == '\0' ? NULL : fopen(path, "a");
}

__attribute__((constructor)) static void ReportLoaded(void) {
  FILE* report = OpenReport();
  if (report == NULL) return;
  fprintf(report, "loaded\n");
  fclose(report);
}

static void Report(int64_t entered, int32_t count, char** arguments) {
  FILE* report = OpenReport();
  if (report == NULL) return;
  fprintf(report, "entered %lld\n", (long long)entered);
  for (int32_t i = 0; i < count; ++i) fprintf(report, "%s\n", arguments[i]);
  fclose(report);
}

__attribute__((visibility("default"))) int32_t Run(int32_t count, char** arguments) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  Report((int64_t)now.tv_sec * 1000000000 + now.tv_nsec, count, arguments);
#ifdef CORVANE_PADDING_BYTES
  if (*(volatile const unsigned char*)kPadding != 1) return 1;
#endif

  printf("Corvane: Run with %d arguments\n", count);
  for (int32_t i = 0; i < count; ++i) PrintArgument(arguments[i]);
  fflush(stdout);

  char lockPath[4096];
  int lock = HoldLock(Value(count, arguments, "--user-data-root"), lockPath, sizeof(lockPath));
  if (lock < 0) printf("Corvane: could not hold the configuration lock\n");

  const char* waitFor = Value(count, arguments, "--corvane-wait-for");
  for (int tick = 0; waitFor != NULL && tick < 6000 && access(waitFor, F_OK) != 0; ++tick) {
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }

  const char* wanted = Value(count, arguments, "--corvane-result");
  int32_t result = wanted != NULL ? (int32_t)strtol(wanted, NULL, 10) : 0;
  if (result == 101 && HasPrefix(count, arguments, "--restart-timestamp=")) result = 0;
  printf("Corvane: returning %d\n", result);
  fflush(stdout);

  if (lock >= 0) {
    /* As the program's own locks do: the file goes before the lock is let go. */
    unlink(lockPath);
    close(lock);
  }
  return result;
}
