/* The demo client component, Corvane.so: what the launcher hands the process over to
 * in the demo and the tests, in place of the maker's client.
 *
 * The launcher loads it after checking its signature and calls its export Run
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
 *     as soon as it is loaded, and when Run is entered "entered", the time (the monotonic
 *     clock in nanoseconds) and the process's id (that of the launcher that loaded it,
 *     whose log file is named after it), then its arguments, one a line;
 *   - started by the installer (--install-flow with --launch-product=<p> and
 *     --launch-patchline=<l>), does what the maker's client does for the product the
 *     installer recorded: reads its install root from the product settings file
 *     <--data-root>/<p>.<l>/<p>.<l>.product_settings.yaml, installs the product into the
 *     folder below it ("Demo Game" for the product demo; in a shared install root, one
 *     the root's group may change and remove, as what is made there inherits) and
 *     records it: its full path
 *     and shortcut name in the settings file, a desktop shortcut, its uninstall key and
 *     its member of the installs registry (in the folders and key store files that the
 *     environment names, as the program's platform layer reads them), and, as the maker's
 *     client keeps a patch database for each product it installs, the product's own
 *     patch database <--data-root>/<p>.<l>/<p>.<l>.db, which records the folder it
 *     installed into (and where the database lies) in the program's format: the
 *     program's uninstall removes only that folder (in a shared metadata folder, the
 *     database is the group's to write, as the program leaves its own). SQLite is loaded
 *     for it then, and only then. Where no installer recorded the product (its uninstall
 *     removed the record), or its folder cannot be written, it installs nothing,
 *     and Run returns 1: a start asked to install that installed nothing fails. Why is
 *     its second export's answer, RunFailure (one line, or null where Run did not fail
 *     so), which the launcher's line for the failure names;
 *   - given --agent-port (a bootstrapped agent of the installer's), reads the agent's
 *     link secrets from its standard input, where the installer put them, and reports
 *     their lengths ("agent secrets: token <n>, fingerprint <m>"), never their values.
 * Built with CORVANE_PADDING_BYTES, it carries that many bytes of constant data, to be a
 * component of a chosen size. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sqlite3.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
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
  fprintf(report, "entered %lld %ld\n", (long long)entered, (long)getpid());
  for (int32_t i = 0; i < count; ++i) fprintf(report, "%s\n", arguments[i]);
  fclose(report);
}

/* The lengths of the "token=" and "fingerprint=" lines of the block on the standard
 * input (an empty line ends it), waiting at most two seconds for it. */
static void ReportAgentSecrets(void) {
  char block[1025];
  size_t length = 0;
  struct pollfd input = {STDIN_FILENO, POLLIN, 0};
  while (length < sizeof(block) - 1 && poll(&input, 1, 2000) > 0) {
    ssize_t got = read(STDIN_FILENO, block + length, sizeof(block) - 1 - length);
    if (got <= 0) break;
    length += (size_t)got;
    block[length] = '\0';
    if (strstr(block, "\n\n") != NULL) break;
  }
  block[length] = '\0';
  size_t token = 0, fingerprint = 0;
  for (char* line = strtok(block, "\n"); line != NULL; line = strtok(NULL, "\n")) {
    if (strncmp(line, "token=", 6) == 0) token = strlen(line + 6);
    if (strncmp(line, "fingerprint=", 12) == 0) fingerprint = strlen(line + 12);
  }
  FILE* report = OpenReport();
  if (report == NULL) return;
  fprintf(report, "agent secrets: token %zu, fingerprint %zu\n", token, fingerprint);
  fclose(report);
}

/* snprintf that says whether the whole text fit. */
static int Format(char* out, size_t size, const char* format, ...) {
  va_list values;
  va_start(values, format);
  int length = vsnprintf(out, size, format, values);
  va_end(values);
  return length >= 0 && (size_t)length < size;
}

/* Appends the byte `c` to the text `out` of `size` bytes, which holds `*length` and its
 * terminating null; 0 when it does not fit. */
static int PutByte(char* out, size_t size, size_t* length, unsigned char c) {
  if (*length + 1 >= size) return 0;
  out[(*length)++] = (char)c;
  out[*length] = '\0';
  return 1;
}

/* Appends the UTF-8 bytes of the code point `code`; 0 for none (the null character, a
 * surrogate, one above U+10FFFF) or when they do not fit. */
static int PutCodePoint(char* out, size_t size, size_t* length, unsigned long code) {
  if (code == 0 || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
  if (code < 0x80) return PutByte(out, size, length, (unsigned char)code);
  if (code < 0x800) {
    return PutByte(out, size, length, (unsigned char)(0xC0 | (code >> 6))) &&
           PutByte(out, size, length, (unsigned char)(0x80 | (code & 0x3F)));
  }
  if (code < 0x10000) {
    return PutByte(out, size, length, (unsigned char)(0xE0 | (code >> 12))) &&
           PutByte(out, size, length, (unsigned char)(0x80 | ((code >> 6) & 0x3F))) &&
           PutByte(out, size, length, (unsigned char)(0x80 | (code & 0x3F)));
  }
  return PutByte(out, size, length, (unsigned char)(0xF0 | (code >> 18))) &&
         PutByte(out, size, length, (unsigned char)(0x80 | ((code >> 12) & 0x3F))) &&
         PutByte(out, size, length, (unsigned char)(0x80 | ((code >> 6) & 0x3F))) &&
         PutByte(out, size, length, (unsigned char)(0x80 | (code & 0x3F)));
}

/* The value of `digits` hexadecimal digits at `text` in `*code`; 0 when they are not. */
static int ReadHex(const char* text, int digits, unsigned long* code) {
  *code = 0;
  for (int i = 0; i < digits; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                  : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return 0;
    *code = *code * 16 + (unsigned long)digit;
  }
  return 1;
}

/* A double-quoted YAML scalar from just after its opening quote to its closing one, on
 * one line (as the program's YAML writer puts every text, escaping what needs it): 0 when
 * it is cut short, holds an escape YAML does not have, or does not fit. */
static int ReadDoubleQuoted(const char* value, char* out, size_t size) {
  size_t length = 0;
  out[0] = '\0';
  for (; *value != '"'; ++value) {
    if (*value == '\0' || *value == '\r' || *value == '\n') return 0;
    if (*value != '\\') {
      if (!PutByte(out, size, &length, (unsigned char)*value)) return 0;
      continue;
    }
    unsigned long code = 0;
    int digits = 0;
    switch (*++value) {
      case 'a': code = 0x07; break;
      case 'b': code = 0x08; break;
      case 't': case '\t': code = 0x09; break;
      case 'n': code = 0x0A; break;
      case 'v': code = 0x0B; break;
      case 'f': code = 0x0C; break;
      case 'r': code = 0x0D; break;
      case 'e': code = 0x1B; break;
      case ' ': code = 0x20; break;
      case '"': code = 0x22; break;
      case '/': code = 0x2F; break;
      case '\\': code = 0x5C; break;
      case 'N': code = 0x85; break;
      case '_': code = 0xA0; break;
      case 'L': code = 0x2028; break;
      case 'P': code = 0x2029; break;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return 0;
    }
    if (digits > 0) {
      if (!ReadHex(value + 1, digits, &code)) return 0;
      value += digits;
    }
    if (!PutCodePoint(out, size, &length, code)) return 0;
  }
  return length > 0;
}

/* A single-quoted YAML scalar from just after its opening quote to its closing one, on
 * one line, each '' in it one quote: 0 when it is cut short or does not fit. */
static int ReadSingleQuoted(const char* value, char* out, size_t size) {
  size_t length = 0;
  out[0] = '\0';
  for (;; ++value) {
    if (*value == '\0' || *value == '\r' || *value == '\n') return 0;
    if (*value == '\'') {
      if (value[1] != '\'') break;
      ++value;
    }
    if (!PutByte(out, size, &length, (unsigned char)*value)) return 0;
  }
  return length > 0;
}

/* A plain scalar: the rest of the line. */
static int ReadPlain(const char* value, char* out, size_t size) {
  size_t length = 0;
  out[0] = '\0';
  for (; *value != '\0' && *value != '\r' && *value != '\n'; ++value) {
    if (!PutByte(out, size, &length, (unsigned char)*value)) return 0;
  }
  return length > 0;
}

/* Reads the value of the first line "<key>: <value>" of a YAML mapping that has one, as
 * the program writes it (double-quoted), as this component appends it (PutYamlText), or
 * plain; 0 when there is none that reads whole and fits. */
static int ReadYamlText(const char* path, const char* key, char* out, size_t size) {
  FILE* file = fopen(path, "r");
  if (file == NULL) return 0;
  char* line = NULL;
  size_t capacity = 0;
  int found = 0;
  size_t keyLength = strlen(key);
  while (!found && getline(&line, &capacity, file) != -1) {
    if (strncmp(line, key, keyLength) != 0 || line[keyLength] != ':') continue;
    const char* value = line + keyLength + 1;
    while (*value == ' ') ++value;
    found = *value == '"'    ? ReadDoubleQuoted(value + 1, out, size)
            : *value == '\'' ? ReadSingleQuoted(value + 1, out, size)
                             : ReadPlain(value, out, size);
  }
  free(line);
  fclose(file);
  return found;
}

/* Writes `text`, UTF-8, as a double-quoted YAML scalar on one line, as the program's YAML
 * writer does: '"' and '\' escaped, and so is every character a YAML reader takes for a
 * line break (which it would fold into a blank) or refuses in a file (the control
 * characters, U+FEFF, U+FFFE and U+FFFF), each of which a path may hold. */
static void PutYamlText(FILE* file, const char* text) {
  fputc('"', file);
  for (const unsigned char* at = (const unsigned char*)text; *at != '\0'; ++at) {
    if (*at == '"' || *at == '\\') {
      fputc('\\', file);
      fputc(*at, file);
    } else if (*at < 0x20 || *at == 0x7F) {
      fprintf(file, "\\x%02X", *at);
    } else if (at[0] == 0xC2 && at[1] >= 0x80 && at[1] <= 0x9F) {  /* U+0080 to U+009F, U+0085 a break */
      fprintf(file, "\\x%02X", at[1]);
      ++at;
    } else if (at[0] == 0xE2 && at[1] == 0x80 && (at[2] == 0xA8 || at[2] == 0xA9)) {  /* U+2028, U+2029 */
      fprintf(file, "\\u%02X%02X", 0x20, at[2] - 0x80);
      at += 2;
    } else if ((at[0] == 0xEF && at[1] == 0xBB && at[2] == 0xBF) ||
               (at[0] == 0xEF && at[1] == 0xBF && (at[2] == 0xBE || at[2] == 0xBF))) {
      fprintf(file, "\\u%04X", ((at[1] & 0x3F) << 6 | (at[2] & 0x3F)) | 0xF000);
      at += 2;
    } else {
      fputc(*at, file);
    }
  }
  fputc('"', file);
}

/* Writes `text` escaped for a line of the key store: '%', '=' and control bytes as %XX. */
static void PutStoreText(FILE* file, const char* text) {
  for (; *text != '\0'; ++text) {
    unsigned char c = (unsigned char)*text;
    if (c < 0x20 || c == '%' || c == '=' || c == 0x7F) {
      fprintf(file, "%%%02X", c);
    } else {
      fputc(c, file);
    }
  }
}

/* Writes `text` as a JSON string: '"' and '\\' escaped, and every control character. */
static void PutJsonText(FILE* file, const char* text) {
  fputc('"', file);
  for (; *text != '\0'; ++text) {
    const unsigned char c = (unsigned char)*text;
    if (c < 0x20) {
      fprintf(file, "\\u%04X", c);
      continue;
    }
    if (c == '"' || c == '\\') fputc('\\', file);
    fputc(c, file);
  }
  fputc('"', file);
}

/* What the component makes in a folder that its group shares (setgid and group-writable,
 * as the installer prepares the folders of a shared install) is the group's to change and
 * remove too, as what is made in such a folder is by inheritance: where the file system
 * keeps access lists, the folder's default list gives it that, since the component makes
 * folders and files with every mode bit the umask lets through; elsewhere the umask takes
 * the group's write, and it is given back here, to what this process made and owns. What
 * it makes anywhere else keeps the modes the umask gives. `made` is the new entry, open,
 * and `folder` the folder it was made in. */
static void ShareAsItsFolderIs(int made, int folder) {
  struct stat holder, entry;
  if (fstat(folder, &holder) != 0 || fstat(made, &entry) != 0) return;
  if ((holder.st_mode & (S_ISGID | S_IWGRP)) != (S_ISGID | S_IWGRP) || entry.st_gid != holder.st_gid ||
      entry.st_uid != geteuid() || (entry.st_mode & S_IWGRP) != 0) {
    return;
  }
  fchmod(made, (entry.st_mode & 07777) | S_IWGRP);
}

/* Makes `path` and its missing parents, each shared as its folder is. */
static void MakeFolders(const char* path) {
  char partial[4096];
  snprintf(partial, sizeof(partial), "%s", path);
  size_t length = strlen(partial);
  for (size_t end = 1; end <= length; ++end) {
    if (partial[end] != '/' && partial[end] != '\0') continue;
    char kept = partial[end];
    partial[end] = '\0';
    if (mkdir(partial, 0777) == 0) {
      char* slash = strrchr(partial, '/');
      int made = open(partial, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      *slash = '\0';
      int folder = open(slash == partial ? "/" : partial, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      *slash = '/';
      if (made >= 0 && folder >= 0) ShareAsItsFolderIs(made, folder);
      if (made >= 0) close(made);
      if (folder >= 0) close(folder);
    }
    partial[end] = kept;
  }
}

/* What tells a folder from one made later at its number, read as the program reads it
 * (base/platform/Folder.cpp): its device and inode, its birth time in nanoseconds and
 * the generation of its inode number where the file system tells them (an overlay's are
 * not kept: they change under the same folder), and the identity of its file system that
 * outlasts a new mount where the file system keeps one on its disk. */
struct Identity {
  long long device, inode, birth, fileSystem;
  unsigned int generation;
  int hasBirth, hasGeneration, hasFileSystem;
};

/* The start of the geometry xfs reports of itself (the kernel's XFS_IOC_FSGEOMETRY_V1):
 * its UUID follows eight 32-bit and four 64-bit figures. */
struct XfsGeometry {
  uint32_t figures[8];
  uint64_t blocks[4];
  unsigned char uuid[16];
  uint32_t more[7];
};

/* The file system's lasting identity, as the program makes it: ext2/3/4 and btrfs from
 * their statfs identity (made from what they keep on the disk), xfs from its UUID folded
 * into 64 bits; none for any other type, or a zero one. */
static void FileSystemOf(int folder, const struct statfs* system, struct Identity* identity) {
  unsigned long long id = 0;
  if ((unsigned long)system->f_type == 0x58465342UL /* xfs */) {
    struct XfsGeometry geometry;
    memset(&geometry, 0, sizeof(geometry));
    if (ioctl(folder, _IOR('X', 100, struct XfsGeometry), &geometry) == 0) {
      uint64_t halves[2];
      memcpy(halves, geometry.uuid, sizeof(halves));
      id = halves[0] ^ halves[1];
    }
  } else if ((unsigned long)system->f_type == 0xEF53UL || (unsigned long)system->f_type == 0x9123683EUL) {
    int parts[2];
    memcpy(parts, &system->f_fsid, sizeof(parts));
    id = ((unsigned long long)(uint32_t)parts[0] << 32) | (uint32_t)parts[1];
  }
  identity->hasFileSystem = id != 0;
  identity->fileSystem = (long long)id;
}

static int IdentityOf(const char* path, struct Identity* identity) {
  memset(identity, 0, sizeof(*identity));
  int folder = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return 0;
  struct statx info;
  int known = statx(folder, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &info) == 0;
  if (known) {
    identity->device = (long long)makedev(info.stx_dev_major, info.stx_dev_minor);
    identity->inode = (long long)info.stx_ino;
    identity->hasBirth = (info.stx_mask & STATX_BTIME) != 0;
    identity->birth = (long long)info.stx_btime.tv_sec * 1000000000LL + (long long)info.stx_btime.tv_nsec;
    long raw = 0;
    if (ioctl(folder, FS_IOC_GETVERSION, &raw) == 0) {
      identity->hasGeneration = 1;
      memcpy(&identity->generation, &raw, sizeof(identity->generation));
    }
    struct statfs system;
    if (fstatfs(folder, &system) == 0) {
      if (system.f_type == 0x794c7630 /* overlay */) identity->hasBirth = identity->hasGeneration = 0;
      FileSystemOf(folder, &system, identity);
    }
  }
  close(folder);
  return known;
}

/* One row of the table folder_origins: the folder `identity` completes the row of
 * `record` with. */
static void OriginValues(char* out, size_t size, const char* record, const struct Identity* identity) {
  char birth[32] = "NULL", generation[16] = "NULL";
  if (identity->hasBirth) snprintf(birth, sizeof(birth), "%lld", identity->birth);
  if (identity->hasGeneration) snprintf(generation, sizeof(generation), "%u", identity->generation);
  snprintf(out, size, "('%s', %lld, %lld, %s, %s)", record, identity->device, identity->inode, birth, generation);
}

/* The statement that records the lasting identity of the file system of `identity` in
 * the table folder_file_systems for `record`; none where it has none. */
static void FileSystemRow(char* out, size_t size, const char* record, const struct Identity* identity) {
  if (!identity->hasFileSystem) {
    snprintf(out, size, "%s", "");
    return;
  }
  snprintf(out, size, "INSERT INTO folder_file_systems VALUES ('%s', %lld, %lld, %lld);", record, identity->device,
           identity->inode, identity->fileSystem);
}

/* The product's patch database <metadata>/<name>.db, made anew: the program's schema,
 * with no files yet, and the record of the product folder `folder` and of the folder that
 * holds the database. Nothing is left of it when it cannot be made whole. */
static void RecordProductFolder(const char* metadata, const char* name, const char* folder) {
  char path[4096], sql[8192], installOrigin[256], placeOrigin[256], installSystem[256], placeSystem[256];
  struct Identity installed, place;
  if (strchr(name, '\'') != NULL || !Format(path, sizeof(path), "%s/%s.db", metadata, name) ||
      !IdentityOf(folder, &installed) || !IdentityOf(metadata, &place)) {
    printf("Corvane: could not record the product folder %s\n", folder);
    return;
  }
  void* library = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
  __typeof__(sqlite3_open_v2)* openDatabase = library ? dlsym(library, "sqlite3_open_v2") : NULL;
  __typeof__(sqlite3_exec)* execute = library ? dlsym(library, "sqlite3_exec") : NULL;
  __typeof__(sqlite3_close)* closeDatabase = library ? dlsym(library, "sqlite3_close") : NULL;
  OriginValues(installOrigin, sizeof(installOrigin), "install_folder", &installed);
  OriginValues(placeOrigin, sizeof(placeOrigin), "database_place", &place);
  FileSystemRow(installSystem, sizeof(installSystem), "install_folder", &installed);
  FileSystemRow(placeSystem, sizeof(placeSystem), "database_place", &place);
  int made = Format(
      sql, sizeof(sql),
      "pragma application_id=1280066902; pragma user_version=3; BEGIN TRANSACTION;"
      "create table files (\n    path_id integer primary key check(path_id != 0),\n    path text not null "
      "check(length(path) != 0),\n    size integer not null,\n    timestamp integer not null,\n    permissions integer "
      "not null,\n    symlink text not null,\n    chunking_version integer not null,\n    min_chunk_size integer not "
      "null,\n    chunk_size integer not null,\n    max_chunk_size integer not null,\n    type integer not null\n);"
      "create table chunks (\n    path_id integer not null,\n    offset integer not null,\n    id integer not null "
      "check (id != 0),\n    size integer not null,\n    foreign key (path_id) references files(path_id),\n    "
      "primary key (path_id, offset)\n) without rowid;"
      "CREATE TABLE install_folder (device integer not null, inode integer not null);"
      "CREATE TABLE database_place (device integer not null, inode integer not null, name text not null);"
      "CREATE TABLE folder_origins (record text primary key, device integer not null, inode integer not null, "
      "birth_time integer, generation integer);"
      "CREATE TABLE folder_file_systems (record text primary key, device integer not null, inode integer not "
      "null, file_system integer not null);"
      "INSERT INTO install_folder VALUES (%lld, %lld);"
      "INSERT INTO database_place VALUES (%lld, %lld, '%s.db');"
      "INSERT INTO folder_origins VALUES %s; INSERT INTO folder_origins VALUES %s;%s%s"
      "COMMIT TRANSACTION",
      installed.device, installed.inode, place.device, place.inode, name, installOrigin, placeOrigin, installSystem,
      placeSystem);
  sqlite3* database = NULL;
  unlink(path);
  int recorded = made && openDatabase != NULL && execute != NULL && closeDatabase != NULL &&
                 openDatabase(path, &database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                              NULL) == SQLITE_OK &&
                 execute(database, sql, NULL, NULL, NULL) == SQLITE_OK;
  if (closeDatabase != NULL) closeDatabase(database);
  if (library != NULL) dlclose(library);
  if (!recorded) {
    unlink(path);
    printf("Corvane: could not record the product folder %s in %s\n", folder, path);
    return;
  }
  /* In a shared install any member's client writes the database next. */
  int written = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  int holder = open(metadata, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (written >= 0 && holder >= 0) ShareAsItsFolderIs(written, holder);
  if (written >= 0) close(written);
  if (holder >= 0) close(holder);
}

/* Why the last Run failed, for the launcher to name (RunFailure); empty while none did. */
static char gFailure[2048];

/* Keeps the reason of a failure of Run, and shows it among the component's lines. */
__attribute__((format(printf, 1, 2))) static void Fail(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(gFailure, sizeof(gFailure), format, arguments);
  va_end(arguments);
  printf("Corvane: %s\n", gFailure);
}

/* The records of the product the installer asked for; see the header. 1 when it was asked
 * to install a product it cannot (the installer recorded none: an uninstall removed the
 * record), whose reason RunFailure gives; else 0. */
static int RecordProduct(int32_t count, char** arguments) {
  const char* product = Value(count, arguments, "--launch-product");
  const char* patchline = Value(count, arguments, "--launch-patchline");
  const char* dataRoot = Value(count, arguments, "--data-root");
  const char* appRoot = Value(count, arguments, "--app-root");
  if (!HasPrefix(count, arguments, "--install-flow") || product == NULL || patchline == NULL || dataRoot == NULL ||
      appRoot == NULL || strchr(product, '/') != NULL || strchr(patchline, '/') != NULL) {
    return 0;
  }
  char settings[4096], root[4096], folder[4096], client[4096], path[4096];
  if (!Format(settings, sizeof(settings), "%s/%s.%s/%s.%s.product_settings.yaml", dataRoot, product, patchline, product,
           patchline)) {
    Fail("cannot install the product %s.%s: its records' path is too long", product, patchline);
    return 1;
  }
  if (!ReadYamlText(settings, "product_install_root", root, sizeof(root))) {
    printf("Corvane: no product install root in %s\n", settings);
    Fail("cannot install the product %s.%s: no installer recorded where it goes (no product install root in %s; an "
         "uninstall removes that record): run the installer again, which records it, and then this command",
         product, patchline, settings);
    return 1;
  }
  const char* name = strcmp(product, "demo") == 0 ? "Demo Game" : product;
  if (!Format(folder, sizeof(folder), "%s/%s", root, name) ||
      !Format(client, sizeof(client), "%s/VellClientServices", appRoot)) {
    Fail("cannot install the product %s.%s: its folder's path is too long", product, patchline);
    return 1;
  }
  MakeFolders(folder);
  Format(path, sizeof(path), "%s/README.txt", folder);
  int written = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  FILE* file = written >= 0 ? fdopen(written, "w") : NULL;
  if (file == NULL) {
    int error = errno;
    if (written >= 0) close(written);
    Fail("cannot install the product %s.%s: cannot write %s: %s", product, patchline, path, strerror(error));
    return 1;
  }
  int holder = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (holder >= 0) {
    ShareAsItsFolderIs(written, holder);
    close(holder);
  }
  fprintf(file, "%s, installed by the demo client\n", name);
  fclose(file);
  char metadata[4096], databaseName[512];
  if (Format(metadata, sizeof(metadata), "%s/%s.%s", dataRoot, product, patchline) &&
      Format(databaseName, sizeof(databaseName), "%s.%s", product, patchline)) {
    RecordProductFolder(metadata, databaseName, folder);
  }

  char recorded[4096];
  if (!ReadYamlText(settings, "product_install_full_path", recorded, sizeof(recorded)) &&
      (file = fopen(settings, "a")) != NULL) {
    char shortcut[600];
    Format(shortcut, sizeof(shortcut), "%s.lnk", name);
    fputs("product_install_full_path: ", file);
    PutYamlText(file, folder);
    fputs("\r\nshortcut_name: ", file);
    PutYamlText(file, shortcut);
    fputs("\r\n", file);
    fclose(file);
  }
  const char* desktop = getenv("VELL_SHELL_FOLDER_USER_DESKTOP");
  if (desktop != NULL && *desktop != '\0') {
    MakeFolders(desktop);
    Format(path, sizeof(path), "%s/%s.desktop", desktop, name);
    if ((file = fopen(path, "w")) != NULL) {
      fprintf(file, "[Desktop Entry]\nType=Application\nName=%s\nExec=\"%s\" --launch-product=%s --launch-patchline=%s\n",
              name, client, product, patchline);
      fclose(file);
    }
  }
  const char* store = getenv("VELL_REGISTRY_USER_FILE");
  if (store != NULL && *store != '\0' && (file = fopen(store, "a")) != NULL) {
    char key[512], uninstall[8192];
    Format(key, sizeof(key), "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vell Game %s.%s", product,
             patchline);
    Format(uninstall, sizeof(uninstall), "%s --uninstall-product=%s --uninstall-patchline=%s", client, product,
             patchline);
    fputs("key ", file);
    PutStoreText(file, key);
    fputs("\nvalue InstallLocation=", file);
    PutStoreText(file, folder);
    fputs("\nvalue UninstallString=", file);
    PutStoreText(file, uninstall);
    fputs("\n", file);
    fclose(file);
  }
  const char* common = getenv("VELL_SHELL_FOLDER_COMMON_APPDATA");
  if (common != NULL && *common != '\0') {
    Format(path, sizeof(path), "%s/Vell Games/VellClientInstalls.json", common);
    if (access(path, F_OK) != 0 && (file = fopen(path, "w")) != NULL) {
      char member[4200];
      Format(member, sizeof(member), "%s/", folder);
      fputs("{\r\n    \"associated_client\": {\r\n        ", file);
      PutJsonText(file, member);
      fputs(": ", file);
      PutJsonText(file, client);
      fputs("\r\n    },\r\n    \"patchlines\": {\r\n        \"live\": ", file);
      PutJsonText(file, client);
      fputs("\r\n    }\r\n}", file);
      fclose(file);
    }
  }
  printf("Corvane: installed and recorded the product %s.%s in %s\n", product, patchline, folder);
  return 0;
}

/* Why the last call of Run returned 1, as one line: the launcher's line for that failure
 * names it. Null when it did not fail so. */
__attribute__((visibility("default"))) const char* RunFailure(void) { return gFailure[0] != '\0' ? gFailure : NULL; }

__attribute__((visibility("default"))) int32_t Run(int32_t count, char** arguments) {
  gFailure[0] = '\0';
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  Report((int64_t)now.tv_sec * 1000000000 + now.tv_nsec, count, arguments);
#ifdef CORVANE_PADDING_BYTES
  if (*(volatile const unsigned char*)kPadding != 1) return 1;
#endif

  printf("Corvane: Run with %d arguments\n", count);
  for (int32_t i = 0; i < count; ++i) PrintArgument(arguments[i]);
  fflush(stdout);

  if (RecordProduct(count, arguments) != 0) {
    printf("Corvane: returning 1\n");
    fflush(stdout);
    return 1;
  }
  if (Value(count, arguments, "--agent-port") != NULL) ReportAgentSecrets();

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
