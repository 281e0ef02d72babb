// LineBreakTable: the line-breaking class of every code point that the Unicode data
// file LineBreak.txt lists, as sorted, non-overlapping rows {first, last, class}. The
// rows are generated at build time from the system's copy of the file
// (tools/unicode/line_break_table.py); code points the file does not list have no row.
// Class numbers are those of NativeText::LineBreakClass (ui/NativeText.h).
//
// Constant data; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Vell::LineBreakTable {

struct LineBreakRow {
  uint32_t first;
  uint32_t last;
  uint32_t lineBreakClass;
};

extern const char kUnicodeVersion[];
extern const LineBreakRow kRows[];
extern const size_t kRowCount;

}  // namespace Vell::LineBreakTable
