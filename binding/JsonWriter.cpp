#include "binding/JsonWriter.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "base/Base64.h"
#include "base/Memory.h"

namespace Vell {

namespace {

// Plain data, readable until the thread ends; the closer frees the buffer then.
struct Scratch {
  char* data;
  size_t capacity;
  bool taken;
};
thread_local constinit Scratch tScratch = {};

struct ScratchCloser {
  ~ScratchCloser() {
    Memory::Free(tScratch.data);
    tScratch = {nullptr, 0, true};  // buffers made from now on have their own storage
  }
};
thread_local ScratchCloser tScratchCloser;

constexpr size_t kFirstCapacity = 1024;

// The level stack of a writer with RapidJSON's default depth of 32: 16 bytes a level.
struct LevelScratch {
  alignas(16) unsigned char block[512];
  bool taken;
};
thread_local constinit LevelScratch tLevels = {};

}  // namespace

void* JsonLevelAllocator::Malloc(size_t size) {
  LevelScratch& scratch = tLevels;
  if (!scratch.taken && size <= sizeof scratch.block) {
    scratch.taken = true;
    return scratch.block;
  }
  return size == 0 ? nullptr : Memory::Allocate(size);
}

void* JsonLevelAllocator::Realloc(void* block, size_t size, size_t newSize) {
  if (block == nullptr) return Malloc(newSize);
  LevelScratch& scratch = tLevels;
  if (block != scratch.block) return Memory::Realloc(block, newSize);
  if (newSize <= sizeof scratch.block) return block;
  void* grown = Memory::Allocate(newSize);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, block, std::min(size, newSize));
  scratch.taken = false;
  return grown;
}

void JsonLevelAllocator::Free(void* block) {
  LevelScratch& scratch = tLevels;
  if (block == scratch.block) {
    scratch.taken = false;
  } else {
    Memory::Free(block);
  }
}

JsonTextBuffer::JsonTextBuffer() {
  Scratch& scratch = tScratch;
  if (!scratch.taken) {
    (void)&tScratchCloser;  // made on first use, to free the scratch when the thread ends
    scratch.taken = true;
    scratch_ = true;
    data_ = scratch.data;
    capacity_ = scratch.capacity;
  }
}

JsonTextBuffer::~JsonTextBuffer() {
  if (!scratch_) {
    Memory::Free(data_);
    return;
  }
  Scratch& scratch = tScratch;
  if (capacity_ > kKeptScratch) {
    Memory::Free(data_);
    data_ = nullptr;
    capacity_ = 0;
  }
  scratch = {data_, capacity_, false};
}

namespace {

// The letter after the backslash of each byte that JSON text escapes; 0: none ('u': the
// byte as \u00XX).
constexpr auto kEscapes = [] {
  std::array<char, 256> escapes{};
  for (int c = 0; c < 0x20; ++c) escapes[c] = 'u';
  escapes['\b'] = 'b';
  escapes['\t'] = 't';
  escapes['\n'] = 'n';
  escapes['\f'] = 'f';
  escapes['\r'] = 'r';
  escapes['"'] = '"';
  escapes['\\'] = '\\';
  return escapes;
}();

char* PutEscape(char* out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const char letter = kEscapes[c];
  *out++ = '\\';
  *out++ = letter;
  if (letter == 'u') {
    *out++ = '0';
    *out++ = '0';
    *out++ = kHex[c >> 4];
    *out++ = kHex[c & 15];
  }
  return out;
}

}  // namespace

void JsonTextBuffer::PutQuoted(const char* text, size_t length) {
  if (length > (SIZE_MAX - 2) / 6) throw std::bad_alloc();
  Reserve(2 + 6 * length);
  char* out = data_ + used_;
  *out++ = '"';
  const char* const end = text + length;
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8(0x1F);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - text >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
    // Bytes up to 0x1F are those that the unsigned maximum with 0x1F leaves at 0x1F.
    const __m128i special = _mm_or_si128(_mm_cmpeq_epi8(_mm_max_epu8(bytes, below), below),
                                         _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
    const auto mask = static_cast<uint32_t>(_mm_movemask_epi8(special));
    if (mask == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
      out += 16;
      text += 16;
      continue;
    }
    const auto plain = static_cast<size_t>(__builtin_ctz(mask));
    std::memcpy(out, text, plain);
    out = PutEscape(out + plain, static_cast<unsigned char>(text[plain]));
    text += plain + 1;
  }
#endif
  for (; text != end; ++text) {
    const auto c = static_cast<unsigned char>(*text);
    if (kEscapes[c] == 0) {
      *out++ = static_cast<char>(c);
    } else {
      out = PutEscape(out, c);
    }
  }
  *out++ = '"';
  used_ = static_cast<size_t>(out - data_);
}

void JsonTextBuffer::Grow(size_t count) {
  if (count > SIZE_MAX / 2 - used_) throw std::bad_alloc();
  const size_t capacity = std::max({capacity_ * 2, used_ + count, kFirstCapacity});
  void* grown = Memory::Realloc(data_, capacity);
  if (grown == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
}

template <typename RapidWriter>
void BasicJsonWriter<RapidWriter>::Float(double value) {
  // RapidJSON refuses non-finite numbers after it has written the separator, which would
  // leave invalid JSON behind; null keeps the document well formed.
  if (!std::isfinite(value)) {
    writer_.Null();
    return;
  }
  writer_.Double(value);
}

template <typename RapidWriter>
void BasicJsonWriter<RapidWriter>::Blob(const std::vector<uint8_t>& bytes) {
  const std::string text = Text::Base64Encode(bytes.data(), static_cast<uint32_t>(bytes.size()));
  String(text);
}

template class BasicJsonWriter<JsonRapidWriter>;
template class BasicJsonWriter<JsonRapidPrettyWriter>;

}  // namespace Vell
