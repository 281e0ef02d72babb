// Round trips of mixed-script text (UTF-8 to UTF-16 and back) through the program's
// checked converters and through the C library's iconv, the converter most programs
// here would otherwise use. Both validate their input. Target: at least three times
// iconv's speed.
#include <iconv.h>

#include <cstdio>
#include <string>

#include "base/TextConverter.h"
#include "bench/support/Comparison.h"

namespace {

// Text as an installer shows it: short runs of ASCII (numbers, punctuation, product
// names) between words in Latin, Cyrillic, Greek, CJK, Hangul, Arabic and Hebrew
// script, with a few emoji.
std::string MixedScriptText(size_t bytes) {
  static const char* const kPieces[] = {
      "Update 2.4.1 downloaded — ", "Обновление загружено, ", "更新をダウンロードしました。",
      "Ενημέρωση ολοκληρώθηκε ✓ ", "🎮 Ready to play! ", "Ça marche, naïve café. ",
      "업데이트 완료 (100%) ", "التحديث مكتمل ", "עדכון הושלם. ", "进度: 42/128 文件 ",
      "Größe: 1.2 GB, Übertragung läuft… ", "Installing to C:/Games/Vell 🚀 "};
  std::string text;
  for (size_t i = 0; text.size() < bytes; ++i) text += kPieces[i % std::size(kPieces)];
  return text;
}

class Iconv {
 public:
  Iconv(const char* to, const char* from) : handle_(iconv_open(to, from)) {}
  ~Iconv() {
    if (handle_ != reinterpret_cast<iconv_t>(-1)) iconv_close(handle_);
  }
  bool Ok() const { return handle_ != reinterpret_cast<iconv_t>(-1); }

  // Converts all of input into output (sized for the worst case); false on an error.
  bool Convert(const char* input, size_t size, std::string& output) {
    iconv(handle_, nullptr, nullptr, nullptr, nullptr);
    output.resize(size * 4 + 4);
    char* in = const_cast<char*>(input);
    char* out = output.data();
    size_t inLeft = size;
    size_t outLeft = output.size();
    if (iconv(handle_, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1)) return false;
    output.resize(output.size() - outLeft);
    return true;
  }

 private:
  iconv_t handle_;
};

void RoundTripAgainstIconv(benchmark::State& state) {
  const std::string text = MixedScriptText(static_cast<size_t>(state.range(0)));
  Iconv toUtf16("UTF-16LE", "UTF-8");
  Iconv toUtf8("UTF-8", "UTF-16LE");
  if (!toUtf16.Ok() || !toUtf8.Ok()) {
    state.SkipWithError("iconv cannot convert between UTF-8 and UTF-16LE");
    return;
  }
  // Both must give the same text back.
  std::string wideBytes, back;
  if (!toUtf16.Convert(text.data(), text.size(), wideBytes) ||
      !toUtf8.Convert(wideBytes.data(), wideBytes.size(), back) || back != text ||
      Vell::Text::WideStringToUtf8(Vell::Text::Utf8ToWide(text)) != text) {
    state.SkipWithError("round trip changed the text");
    return;
  }

  for (auto _ : state) {
    VellBench::Comparison comparison(state,
                                     "UTF-8/UTF-16 round trip of " + std::to_string(state.range(0) >> 10) + " KiB");
    comparison
        .Ours("ours",
              [&](VellBench::Turn&) {
                std::u16string wide = Vell::Text::Utf8ToWide(text);
                std::string utf8 = Vell::Text::WideStringToUtf8(wide);
                benchmark::DoNotOptimize(utf8.data());
              })
        .Peer("iconv",
              [&](VellBench::Turn&) {
                toUtf16.Convert(text.data(), text.size(), wideBytes);
                toUtf8.Convert(wideBytes.data(), wideBytes.size(), back);
                benchmark::DoNotOptimize(back.data());
              })
        .SpeedAtLeast("ours", "iconv", 3)
        .Run();
  }
}

VELL_COMPARISON(RoundTripAgainstIconv, benchmark::kMicrosecond)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace

VELL_BENCHMARK_MAIN();
