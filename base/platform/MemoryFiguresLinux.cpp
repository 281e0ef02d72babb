/*
 * Takes the memory figures from three texts under /proc, reading each into a buffer on the stack.
 * FindFigure picks one named line out of meminfo or status and scales it to bytes, while the fault
 * counts come from fixed places in the stat record. ReadSystemMemoryFigures also calls
 * ReadProcessMemoryFigures, because the free address space is the limit less what the process has
 * mapped. Figures that a caller can do without stay 0; a missing essential one makes the parser
 * return false.
 */
#include "base/platform/MemoryFigures.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Vell::Platform {

namespace {

// The x86-64 user address space with four-level page tables.
constexpr uint64_t kUserAddressSpace = 0x7FFFFFFFF000ull;

// Reads a whole small kernel file into buffer; false when it cannot be read or is
// empty. A file longer than the buffer is cut (its first lines hold what we need).
bool ReadKernelFile(const char* path, char* buffer, size_t capacity, size_t* length) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t used = 0;
  // The kernel may hand the text over in several pieces, so reading goes on until the end or a
  // full buffer. An interrupted read is tried again; another error ends the loop, and what came
  // before it still counts.
  while (used < capacity) {
    ssize_t got = read(fd, buffer + used, capacity - used);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    used += static_cast<size_t>(got);
  }
  close(fd);
  *length = used;
  return used > 0;
}

// The value of a "Name:  value [kB]" line, in bytes when the line says kB.
bool FindFigure(const char* text, size_t length, const char* name, uint64_t* value) {
  size_t nameLength = std::strlen(name);
  size_t lineStart = 0;
  while (lineStart < length) {
    const char* lineEnd = static_cast<const char*>(
        std::memchr(text + lineStart, '\n', length - lineStart));
    size_t end = lineEnd ? static_cast<size_t>(lineEnd - text) : length;
    // The length test comes first, so that the colon is looked for inside this line. Requiring the
    // colon right after the name keeps a longer name with the same beginning from matching.
    if (end - lineStart > nameLength && text[lineStart + nameLength] == ':' &&
        std::memcmp(text + lineStart, name, nameLength) == 0) {
      size_t i = lineStart + nameLength + 1;
      while (i < end && (text[i] == ' ' || text[i] == '\t')) ++i;
      // A line with the right name but no number ends the search as a failure; later lines are not
      // tried.
      if (i == end || text[i] < '0' || text[i] > '9') return false;
      uint64_t number = 0;
      for (; i < end && text[i] >= '0' && text[i] <= '9'; ++i) {
        uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Tests before multiplying that number * 10 + digit still fits in 64 bits, since unsigned
        // arithmetic would wrap silently.
        if (number > (UINT64_MAX - digit) / 10) return false;
        number = number * 10 + digit;
      }
      while (i < end && text[i] == ' ') ++i;
      if (end - i >= 2 && text[i] == 'k' && text[i + 1] == 'B') {
        if (number > UINT64_MAX / 1024) return false;
        number *= 1024;
      }
      *value = number;
      return true;
    }
    // For a last line without a newline this is length + 1, which ends the loop as well.
    lineStart = end + 1;
  }
  return false;
}

}  // namespace

bool ParseMemInfo(const char* text, size_t length, SystemMemoryFigures* out) {
  *out = SystemMemoryFigures{};
  uint64_t total = 0, available = 0, swapTotal = 0, swapFree = 0;
  if (!FindFigure(text, length, "MemTotal", &total) || total == 0 ||
      !FindFigure(text, length, "MemAvailable", &available)) {
    return false;
  }
  // Old kernels or containers may leave the swap lines out: no swap.
  FindFigure(text, length, "SwapTotal", &swapTotal);
  FindFigure(text, length, "SwapFree", &swapFree);
  // Keeps total - available from wrapping below zero in the percentage.
  if (available > total) available = total;
  if (swapFree > swapTotal) swapFree = swapTotal;
  out->totalPhysical = total;
  out->availablePhysical = available;
  // Dividing by a hundredth of the total avoids multiplying by 100, which could overflow: 16000
  // with 4000 available gives 12000 / 160 = 75. A total below 100 divides by 1 instead of 0. The
  // hundredth is rounded down, so the result can pass 100 (199 with 0 available gives 199), hence
  // the cap that follows.
  out->loadPercent = (total - available) / (total / 100 ? total / 100 : 1);
  if (out->loadPercent > 100) out->loadPercent = 100;
  out->totalPageFile = total + swapTotal;
  out->availablePageFile = available + swapFree;
  return true;
}

bool ParseProcessStatus(const char* text, size_t length, ProcessMemoryFigures* out) {
  *out = ProcessMemoryFigures{};
  uint64_t data = 0, stack = 0, anon = 0, swap = 0;
  if (!FindFigure(text, length, "VmRSS", &out->resident) ||
      !FindFigure(text, length, "VmSize", &out->mappedSize)) {
    return false;
  }
  // These figures are optional: FindFigure writes its value only when it succeeds, so a missing
  // line leaves the 0 set above.
  FindFigure(text, length, "VmHWM", &out->peakResident);
  FindFigure(text, length, "VmPeak", &out->peakPageFileUsage);
  FindFigure(text, length, "VmData", &data);
  FindFigure(text, length, "VmStk", &stack);
  FindFigure(text, length, "RssAnon", &anon);
  FindFigure(text, length, "VmSwap", &swap);
  // A missing peak would read 0, so it is raised to at least the present size.
  if (out->peakResident < out->resident) out->peakResident = out->resident;
  out->pageFileUsage = data + stack;
  out->privateUsage = anon + swap;
  return true;
}

bool ParseProcessStatFaults(const char* text, size_t length, uint64_t* faults) {
  *faults = 0;
  // The command name in parentheses may itself hold blanks and parentheses; the
  // fields are counted from the last closing one.
  size_t close = length;
  // Searching from the end passes over a parenthesis within the name: in "7 (a) b) S 1" the one
  // after b is found.
  for (size_t i = length; i-- > 0;) {
    if (text[i] == ')') {
      close = i;
      break;
    }
  }
  if (close == length) return false;
  // After ")": state (3), ppid, pgrp, session, tty_nr, tpgid, flags, minflt (10),
  // cminflt, majflt (12).
  uint64_t fields[13] = {};
  // The process id and the name are fields 1 and 2, so the first word after the parenthesis is
  // counted as 3. The loop stops at 12, the last index of the array that is needed.
  int field = 2;
  size_t i = close + 1;
  while (i < length && field < 12) {
    while (i < length && text[i] == ' ') ++i;
    if (i == length) break;
    ++field;
    uint64_t number = 0;
    bool numeric = true;
    for (; i < length && text[i] != ' ' && text[i] != '\n'; ++i) {
      if (text[i] < '0' || text[i] > '9') {
        numeric = false;
      } else if (numeric) {
        uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        if (number > (UINT64_MAX - digit) / 10) return false;
        number = number * 10 + digit;
      }
    }
    // The state letter and negative numbers such as a tpgid of -1 are stored as 0; they only have
    // to be counted.
    fields[field] = numeric ? number : 0;
  }
  if (field < 12) return false;
  *faults = fields[10] + fields[12];
  return true;
}

bool ReadSystemMemoryFigures(SystemMemoryFigures* out) {
  *out = SystemMemoryFigures{};
  char buffer[8192];
  size_t length = 0;
  if (!ReadKernelFile("/proc/meminfo", buffer, sizeof buffer, &length) ||
      !ParseMemInfo(buffer, length, out)) {
    return false;
  }
  rlimit limit{};
  uint64_t space = kUserAddressSpace;
  // A soft limit on the address space counts only when it is smaller than the space the processor
  // offers.
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < space) {
    space = limit.rlim_cur;
  }
  out->totalVirtual = space;
  ProcessMemoryFigures process;
  out->availableVirtual = space;
  if (ReadProcessMemoryFigures(&process)) {
    // The mapped size can exceed a limit that was lowered later; the result is then 0 rather than
    // a wrapped huge number.
    out->availableVirtual = process.mappedSize < space ? space - process.mappedSize : 0;
  }
  return true;
}

bool ReadProcessMemoryFigures(ProcessMemoryFigures* out) {
  *out = ProcessMemoryFigures{};
  char buffer[8192];
  size_t length = 0;
  if (!ReadKernelFile("/proc/self/status", buffer, sizeof buffer, &length) ||
      !ParseProcessStatus(buffer, length, out)) {
    return false;
  }
  uint64_t faults = 0;
  // The status text has been parsed by now, so its buffer can be used again. Failure here leaves
  // the fault count 0 and the other figures valid.
  if (ReadKernelFile("/proc/self/stat", buffer, sizeof buffer, &length) &&
      ParseProcessStatFaults(buffer, length, &faults)) {
    out->pageFaults = faults;
  }
  return true;
}

}  // namespace Vell::Platform
