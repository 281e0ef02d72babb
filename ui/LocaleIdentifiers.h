// The rows of the locale identifier table (ui/Localization.h), in table order.
//
// Constant data; any thread.
#pragma once

#include <cstdint>
#include <span>

namespace Vell::Localization {

struct LocaleRow {
  uint32_t lcid;
  const char* name;
};

std::span<const LocaleRow> LocaleRows();

}  // namespace Vell::Localization
