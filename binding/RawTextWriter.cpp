/*
 * Appends the values of a tree walk to one byte vector in the order they arrive, numbers by way of
 * a stack buffer and texts and blobs unchanged.
 */
#include "binding/RawTextWriter.h"

#include "base/StringPrintf.h"

namespace Vell {

void RawTextWriter::Append(const char* data, size_t size) {
  // The source must not lie inside bytes_, since insert may reallocate it.
  bytes_.insert(bytes_.end(), reinterpret_cast<const uint8_t*>(data),
                reinterpret_cast<const uint8_t*>(data) + size);
}

void RawTextWriter::Bool(bool value) { value ? Append("true", 4) : Append("false", 5); }

void RawTextWriter::Signed(int64_t value) {
  char buffer[128];
  // The formatter's return value serves as the length, so no terminating NUL is appended.
  Append(buffer, FormatToBufferWith(buffer, sizeof buffer, "%1", static_cast<long long>(value)));
}

void RawTextWriter::Unsigned(uint64_t value) {
  char buffer[128];
  Append(buffer,
         FormatToBufferWith(buffer, sizeof buffer, "%1", static_cast<unsigned long long>(value)));
}

void RawTextWriter::Float(double value) {
  char buffer[128];
  Append(buffer, FormatToBufferWith(buffer, sizeof buffer, "%1", value));
}

void RawTextWriter::String(const std::string& text) { Append(text.data(), text.size()); }

void RawTextWriter::Blob(const std::vector<uint8_t>& bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

}  // namespace Vell
