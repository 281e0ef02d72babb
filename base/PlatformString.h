// PlatformString: the platform layer's own growable byte string, whose memory comes
// from the allocation layer (base/Memory.h) rather than from a standard container.
//
// The text is always NUL-terminated. A string that never allocated points at one
// shared, read-only empty text; nothing is ever written there. An owned block always
// has an odd size, so bit 0 of the capacity word says whether the string owns its
// block; the capacity (the word with bit 0 cleared) is the longest text that fits with
// its NUL. Growth is geometric, by half the capacity at least. The bytes are not
// interpreted: no encoding is assumed, and case folding touches 'A' to 'Z' only.
//
// Lengths are 32-bit. An operation that would need a longer text, or whose memory
// cannot be allocated, changes nothing and returns false.
//
// Thread-safety: none; a string belongs to one thread at a time.
#ifndef VELL_BASE_PLATFORMSTRING_H_
#define VELL_BASE_PLATFORMSTRING_H_

#include <cstdarg>
#include <cstdint>

namespace Vell {

class PlatformString {
 public:
  // The longest text a string can hold.
  static constexpr uint32_t kMaxLength = 0xFFFFFFFEu;

  PlatformString();
  // A copy of text (the empty text for null); empty when it cannot be allocated.
  explicit PlatformString(const char* text);
  PlatformString(const PlatformString& other);
  PlatformString(PlatformString&& other) noexcept;
  PlatformString& operator=(const PlatformString& other);
  PlatformString& operator=(PlatformString&& other) noexcept;
  ~PlatformString();

  const char* Data() const { return data_; }
  uint32_t Length() const { return length_; }
  uint32_t Capacity() const { return capacityWord_ & ~1u; }
  uint32_t CapacityWord() const { return capacityWord_; }
  bool IsOwned() const { return (capacityWord_ & 1u) != 0; }

  bool Assign(const PlatformString& other);
  // The bytes from begin up to end (which may hold NULs and may lie in this string).
  bool AssignRange(const char* begin, const char* end);
  bool AssignCString(const char* text);
  // As AssignRange, with 'A' to 'Z' stored as lower case.
  bool AssignLower(const char* begin, const char* end);

  bool Append(const PlatformString& other);
  bool AppendChar(char c);

  // Replaces the content with the formatted text. A format that yields nothing, or
  // fails, leaves the string empty (and returns false when it failed). Arguments must
  // not point into this string: the text may be written where they are read.
  bool Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool VPrintf(const char* format, va_list arguments) __attribute__((format(printf, 2, 0)));

  bool StartsWith(const PlatformString& prefix) const;
  bool StartsWithNoCase(const PlatformString& prefix) const;
  bool EndsWith(const PlatformString& suffix) const;
  bool EndsWithNoCase(const PlatformString& suffix) const;
  bool Equals(const PlatformString& other) const;
  bool EqualsNoCase(const PlatformString& other) const;

  // Replaces `from` by `to` from start (a position in Data(); null for the beginning)
  // to the end, stopping after maxCount replacements (0: no limit). Returns how many
  // were replaced; 0 when start lies outside the text.
  uint32_t ReplaceChar(char from, char to, uint32_t maxCount, const char* start);

  // Makes room for `needed` bytes, keeping the content: the new capacity is the larger
  // of needed and one and a half times the old capacity.
  bool Grow(uint32_t needed);
  // Makes room for n bytes without keeping the content (the text becomes empty).
  bool ReserveDiscard(uint32_t n);

 private:
  bool SetContent(const char* source, uint32_t length, bool lower);
  bool Install(uint32_t capacity, bool keepContent);

  char* data_;
  uint32_t length_;
  uint32_t capacityWord_;
};

}  // namespace Vell

#endif  // VELL_BASE_PLATFORMSTRING_H_
