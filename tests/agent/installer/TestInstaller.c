/* A stand-in for a third-party installer. It appends to the file named by its first
 * argument one line "ran <working folder>" and one line per further argument, then
 * waits --sleep=<seconds> and exits with --exit=<code> (0 without). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  FILE* record = fopen(argv[1], "a");
  if (record == NULL) return 3;
  char folder[4096];
  fprintf(record, "ran %s\n", getcwd(folder, sizeof folder) != NULL ? folder : "?");
  int code = 0;
  int seconds = 0;
  for (int i = 2; i < argc; ++i) {
    fprintf(record, "%s\n", argv[i]);
    if (strncmp(argv[i], "--exit=", 7) == 0) code = atoi(argv[i] + 7);
    if (strncmp(argv[i], "--sleep=", 8) == 0) seconds = atoi(argv[i] + 8);
  }
  fclose(record);
  if (seconds > 0) sleep((unsigned)seconds);
  return code;
}
