#include "launcher/InstallMetadata.h"

#include <cctype>

#include "base/Paths.h"
#include "products/ProgramNames.h"
#include "base/platform/FileReplace.h"

namespace Vell {

namespace {

constexpr uint64_t kLargestMetadataFile = 1024 * 1024;
constexpr char kLineEnd[] = "\r\n";

MaybeType<Failure, void> WriteText(const InstallMetadataFile& file, const std::string& text) {
  if (Platform::ReplaceFileContents(file.Path(), text) != 0) return Failure("Failed to open {path}", file.Path());
  return Ok();
}

}  // namespace

InstallMetadataPaths GetInstallMetadataPaths(const std::string& dataRoot, const std::string& installPath) {
  const std::string name = Paths::GetFileName(Paths::Normalize(installPath));
  InstallMetadataPaths paths;
  paths.folder = Paths::Join(dataRoot, name);
  paths.base = Paths::Join(paths.folder, name);
  return paths;
}

MaybeType<Failure, InstallMetadataUrl> ReadInstallMetadataUrl(const InstallMetadataFile& file) {
  std::string text;
  // The metadata folder may be one a whole group can write to: a link there, made by
  // anyone in it, is no seal.
  if (Platform::ReadFileContentsNoFollow(file.Path(), kLargestMetadataFile, text) != 0) {
    return Failure("Failed to open {path}", file.Path());
  }
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  if (lines.empty()) return Failure("Didn't find url in {path}", file.Path());
  InstallMetadataUrl read;
  read.url = std::move(lines.front());
  read.lines.assign(std::make_move_iterator(lines.begin() + 1), std::make_move_iterator(lines.end()));
  return read;
}

MaybeType<Failure, void> WriteInstallMetadataUrl(const InstallMetadataFile& file, const std::string& url,
                                                 const std::vector<std::string>& lines) {
  std::string text = url + kLineEnd;
  for (const std::string& line : lines) text += line + kLineEnd;
  return WriteText(file, text);
}

MaybeType<Failure, void> WriteInstallMetadataLevel(const InstallMetadataFile& file, int32_t level) {
  return WriteText(file, std::to_string(level) + kLineEnd);
}

MaybeType<Failure, std::pair<std::string, std::string>> SplitMetadataUrl(const std::string& url) {
  if (url.empty()) return Failure("Invalid url");
  const size_t last = url.rfind('/');
  if (last == std::string::npos) return Failure("Invalid url");
  // A '/' only at the start is found again by the backward search from the end.
  const size_t second = url.rfind('/', last == 0 ? std::string::npos : last - 1);
  if (second == std::string::npos) return Failure("Invalid url");
  return std::make_pair(url.substr(0, second), url.substr(last + 1));
}

MaybeType<Failure, std::string> GetReleaseFromMetadataUrl(const std::string& url) {
  auto split = SplitMetadataUrl(url);
  if (split.Failed()) return split.TakeFailure();
  return split.GetValue().second.substr(0, 16);
}

const std::vector<std::string>& SelfUpdateIgnoredFiles() {
  static const std::vector<std::string> kIgnored = {kOldExecutableName};
  return kIgnored;
}

int32_t ParseLevel(const std::string& text) {
  size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  int64_t value = 0;
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
    value = value * 10 + (text[at] - '0');
    if (value > INT32_MAX + int64_t{1}) return 0;
  }
  value = negative ? -value : value;
  return value < INT32_MIN || value > INT32_MAX ? 0 : static_cast<int32_t>(value);
}

}  // namespace Vell
