// How a folder becomes a release (see tools/release/FolderRelease.h).
//
// Cutting: each file is cut with PatchChunker's content-defined chunker, and each chunk
// named by its chunk ID and stored once, in bundles of at most maxChunksPerBundle chunks
// in the order files first use them.
//
// Streaming: the files are cut, each from its start to its end, and their chunks
// compressed by the worker threads (one a core unless `threads` says otherwise;
// ChunkPipeline.h); a chunk is written to its bundle file as soon as every chunk before it
// is, so the chunks read and not yet written hold about maxBytesInFlight bytes at most
// (kBytesInFlightPerThread a worker, for fewer workers), whatever the tree's size and
// however many chunks a bundle holds. A cancelled run's cuts stop at their next chunk.
// What stays in memory besides grows with the tree: for every file its path, its entry in
// the manifest's tables and its list of chunk IDs, for every chunk its entry and its place
// in a bundle.
//
// Writing: a bundle is written as "<bundle>.partial", made exclusively, and renamed to its
// name once whole and on the disk (their writing to the disk started as they are written,
// the bundles are synced together once the last is whole, by one flush of their file
// system, and then named), and the manifest beside its name the same way once every
// bundle's name is on the disk; the run succeeds once the manifest's name is on the disk
// too. A rename moves only the file this run made.
//
// Names: once the folder is held, what runs that were killed left there is removed or
// named (NoteLeftovers). The bundle IDs are checked against the bundles already in
// <output>/bundles, and the names beside theirs, before anything is written (save the
// partial names a killed run left, removed once the folder is held) and again once the
// folder is held (every ID the release may need, from the most chunks its files can be
// cut into: every chunk of a file but its last holds the minimum size at least), and the
// rename that puts a bundle at its name refuses a name that is taken, whatever stands
// there.

#include "tools/release/FolderRelease.h"

#include <xxhash.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/Paths.h"
#include "base/StringUtils.h"
#include "base/HeldPatchFileSystem.h"
#include "base/platform/ErrorText.h"
#include "base/platform/Folder.h"
#include "base/platform/HardwareThreads.h"
#include "patching/formats/Bundle.h"
#include "patching/formats/ChunkId.h"
#include "patching/formats/InstallPaths.h"
#include "patching/formats/ReleaseManifest.h"
#include "tools/release/ChunkPipeline.h"
#include "tools/release/ReleaseOutput.h"

namespace Vell::Releases {

namespace {

struct FileItem {
  std::string path;  // install-relative
  std::string symlinkTarget;
  uint64_t size = 0;
  bool executable = false;
};

// Writes the manifest beside its name and then puts it there. A manifest already at the
// name holds the same release (its name is the body's hash): it is kept, and the run
// succeeds only when it holds these very bytes.
MaybeType<Failure, void> WriteManifest(PatchFileSystem& fileSystem, ReleaseOutput& output, const std::string& name,
                                       const std::string& bytes) {
  MaybeType<Failure, ReleaseOutput::File> made = output.Create(ReleaseOutput::Place::kManifests, name);
  if (made.Failed()) return made.TakeFailure();
  ReleaseOutput::File& file = *made;
  MaybeType<Failure, void> written = fileSystem.Write(file.descriptor.Get(), 0, bytes.data(), bytes.size());
  if (written.Failed()) {
    file.descriptor = Platform::OwnedFile();
    return written.TakeFailure().AddContext("Cannot write {path}",
                                            output.Shown(ReleaseOutput::Place::kManifests) + "/" + file.partial);
  }
  MaybeType<Failure, void> moved = output.Publish(file);
  if (moved.Succeeded()) return Ok();
  MaybeType<Failure, std::string> there =
      Paths::ReadWholeFile(fileSystem, output.Reach(ReleaseOutput::Place::kManifests) + "/" + name);
  if (there.Succeeded() && *there == bytes) {
    output.Drop(file);
    return output.SyncFileIn(ReleaseOutput::Place::kManifests, name);
  }
  if (there.Succeeded()) {
    return Failure("{path} is already there with other bytes (signed otherwise); it is left as it was",
                   output.Shown(ReleaseOutput::Place::kManifests) + "/" + name);
  }
  return moved;
}

// The ID a canonical bundle name gives ("%016llX.bundle", either case), or false; also
// for a name beside it ("<bundle>.partial", and any other "<bundle>.<more>"), which takes
// the ID as well.
bool ParseBundleName(const std::string& name, uint64_t& id) {
  constexpr size_t kDigits = 16;
  if (name.size() < kDigits + 7 || name.compare(kDigits, 7, ".bundle") != 0) return false;
  if (name.size() > kDigits + 7 && name[kDigits + 7] != '.') return false;
  id = 0;
  for (size_t i = 0; i < kDigits; ++i) {
    const char c = name[i];
    uint64_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint64_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint64_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint64_t>(c - 'a' + 10);
    } else {
      return false;
    }
    id = (id << 4) | digit;
  }
  return true;
}

// The first ID of the bundles a release of at most `mostBundles` bundles takes in the
// folder `bundles` (see FolderReleaseOptions::firstBundleId): every ID it may take is
// free there, and below the largest 64-bit number, which no release takes: the release
// made after it into the folder by default takes the IDs after its. `listed` is the
// folder as the file layer reaches it; empty: the folder is not there yet. Without
// `countPartials`, the names a run gives the files it makes (which the run that holds the
// folder removes where a killed run left them) take no ID.
MaybeType<Failure, uint64_t> ChooseFirstBundleId(PatchFileSystem& fileSystem, const std::string& listed,
                                                 const std::string& bundles, uint64_t firstBundleId,
                                                 uint64_t mostBundles, bool countPartials) {
  std::vector<std::pair<uint64_t, std::string>> taken;  // IDs and the names that take them
  MaybeType<Failure, void> read =
      listed.empty()
          ? MaybeType<Failure, void>(Ok())
          : fileSystem.ListDirectory(
                listed,
                [&taken, countPartials](PatchFileSystem::DirectoryEntry& entry) -> MaybeType<Failure, void> {
                  uint64_t id = 0;
                  if (ParseBundleName(entry.path, id) &&
                      (countPartials || !ReleaseOutput::IsPartialName(ReleaseOutput::Place::kBundles, entry.path))) {
                    taken.emplace_back(id, entry.path);
                  }
                  return Ok();
                },
                false);
  if (read.Failed()) return read.TakeFailure().AddContext("Cannot list {folder}", bundles);
  std::sort(taken.begin(), taken.end());
  auto pathOf = [&bundles](const std::pair<uint64_t, std::string>& id) { return bundles + "/" + id.second; };

  uint64_t first = firstBundleId;
  if (first == kAfterExistingBundles) {
    if (!taken.empty() && taken.back().first >= UINT64_MAX - 1) {
      return Failure("Cannot choose bundle IDs after those in {folder}: {path} leaves none below {largest}, the "
                     "largest ID there is, which no release takes; give this release free IDs with "
                     "--first-bundle-id",
                     bundles, pathOf(taken.back()), UINT64_MAX);
    }
    first = taken.empty() ? 1 : taken.back().first + 1;
  }
  if (mostBundles == 0) return first;
  if (mostBundles > UINT64_MAX - first) {
    const uint64_t most = UINT64_MAX - mostBundles;
    if (firstBundleId == kAfterExistingBundles) {
      return Failure("Cannot choose bundle IDs after those in {folder}: the release's bundles (up to {count}) "
                     "would take IDs from {first} up to {largest}, the largest there is, which no release takes; "
                     "give this release free IDs with --first-bundle-id (at most {most})",
                     bundles, mostBundles, first, UINT64_MAX, most);
    }
    return Failure("--first-bundle-id {first} leaves no room: the release's bundles (up to {count}) would take IDs "
                   "up to {largest}, the largest there is, which no release takes so that the next release into the "
                   "folder finds IDs after its; choose at most {most}",
                   first, mostBundles, UINT64_MAX, most);
  }
  const uint64_t last = first + (mostBundles - 1);
  const auto clash = std::lower_bound(taken.begin(), taken.end(), first,
                                      [](const std::pair<uint64_t, std::string>& id, uint64_t value) {
                                        return id.first < value;
                                      });
  if (clash != taken.end() && clash->first <= last) {
    const std::string ids = first == last ? "the bundle ID " + std::to_string(first)
                                          : "the bundle IDs " + std::to_string(first) + " to " + std::to_string(last);
    return Failure("{path} is already there, and this release may need {ids}: choose IDs that are free, or let the "
                   "tool choose them after those in the folder",
                   pathOf(*clash), ids);
  }
  return first;
}

// "a", "a and b", "a, b and c"; "the 7 files from a to g" for more.
std::string Names(const std::vector<std::string>& names) {
  if (names.size() > 3) {
    return "the " + std::to_string(names.size()) + " files from " + names.front() + " to " + names.back();
  }
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  }
  return text;
}

// What runs of the tool that were killed left in the output folder, which this run
// holds: the files they made and had not named yet are removed (ReleaseOutput::
// RemoveLeftovers), and so said. Bundles that no manifest in manifests/ names are only
// named, with the command that removes them: a killed run leaves those too, but so may
// a release whose manifest is kept elsewhere, is yet to come, or was made otherwise, and
// the tool cannot tell which.
void NoteLeftovers(PatchFileSystem& fileSystem, ReleaseOutput& output, const FolderReleaseOptions& options) {
  std::vector<std::string> removed = output.RemoveLeftovers();
  if (!options.notice) return;
  std::sort(removed.begin(), removed.end());
  if (!removed.empty()) options.notice("removed what runs that were killed left: " + Names(removed));

  using Place = ReleaseOutput::Place;
  std::set<uint64_t> named;
  bool readable = true;
  MaybeType<Failure, void> manifests = fileSystem.ListDirectory(
      output.Reach(Place::kManifests),
      [&](PatchFileSystem::DirectoryEntry& entry) -> MaybeType<Failure, void> {
        if (!entry.path.ends_with(".manifest") || !entry.status.symlinkTarget.empty() || entry.status.isDirectory) {
          return Ok();
        }
        MaybeType<Failure, std::string> bytes =
            Paths::ReadWholeFile(fileSystem, output.Reach(Place::kManifests) + "/" + entry.path);
        ReleaseManifest::Options parsing;
        parsing.allowUnsignedManifests = true;
        auto manifest = bytes.Failed() ? MaybeType<Failure, std::unique_ptr<ReleaseManifest>>(bytes.TakeFailure())
                                       : ReleaseManifest::ParseData(parsing, bytes->data(), bytes->size());
        if (manifest.Failed()) {
          readable = false;  // the bundles it names are not known
          return Ok();
        }
        for (const ManifestBundle* bundle : (*manifest)->GetBundleIndex()) named.insert(bundle->id());
        return Ok();
      },
      false);
  std::vector<std::string> unnamed;
  MaybeType<Failure, void> bundles = fileSystem.ListDirectory(
      output.Reach(Place::kBundles),
      [&](PatchFileSystem::DirectoryEntry& entry) -> MaybeType<Failure, void> {
        uint64_t id = 0;
        if (ParseBundleName(entry.path, id) && entry.path == Vell::Bundle::FileName(id) && !named.contains(id)) {
          unnamed.push_back(output.Shown(Place::kBundles) + "/" + entry.path);
        }
        return Ok();
      },
      false);
  if (manifests.Failed() || bundles.Failed() || !readable || unnamed.empty()) return;
  std::sort(unnamed.begin(), unnamed.end());
  std::string command = "rm --";
  for (const std::string& path : unnamed) command += " " + Text::ShellWord(path);
  options.notice(Names(unnamed) + (unnamed.size() == 1 ? " is" : " are") + " named by no manifest in " +
                 output.Shown(Place::kManifests) +
                 " (a run that was killed left them, or their release's manifest is not there); if no release "
                 "needs them, remove them with: " +
                 command);
}

// Why the entry `path` (below `folder`) cannot go into a release that a patch run
// installs; Ok when it can.
MaybeType<Failure, void> CheckEntry(const std::string& folder, const PatchFileSystem::DirectoryEntry& entry) {
  const std::string path = folder + "/" + entry.path;
  // The entry's own name, whatever it holds ('\\' too): the listing joins names with '/'.
  MaybeType<Failure, void> named = CheckInstallName(entry.path.substr(entry.path.rfind('/') + 1));
  if (named.Failed()) return named.TakeFailure().AddContext("Cannot release {path}", path);
  const uint32_t depth = static_cast<uint32_t>(std::count(entry.path.begin(), entry.path.end(), '/'));
  if (depth + (entry.status.isDirectory ? 1 : 0) > ReleaseManifest::kMaxDirectoryDepth) {
    return Failure("Cannot release {path}: it lies deeper than {limit} folders", path,
                   ReleaseManifest::kMaxDirectoryDepth);
  }
  if (entry.status.isDirectory) return Ok();
  if (!entry.status.symlinkTarget.empty()) {
    MaybeType<Failure, void> safe = CheckInstallLinkTarget(entry.status.symlinkTarget, depth);
    if (safe.Failed()) return safe.TakeFailure().AddContext("Cannot release the link {path}", path);
    return Ok();
  }
  // Read as a file, a pipe would be an empty file (or a wait for a writer).
  Platform::FileAttributes attributes;
  const uint32_t error = Platform::GetResolvedAttributes(path, attributes);
  if (error != 0) return FailureFromWin32Error(error, path).AddContext("Cannot read {path}", path);
  if (!attributes.isRegularFile) {
    return Failure("Cannot release {path}: it is neither a file, a folder nor a symbolic link (a pipe, a socket or "
                   "a device)",
                   path);
  }
  return Ok();
}

// The refusal of an output folder that is the folder released, or lies (or would be made)
// inside it: at `met` below it, where the listing met it (empty: the folder itself).
Failure OutputInsideInput(const std::string& folder, const ReleaseOutput::Plan& output, const std::string& met) {
  std::string where;
  if (met.empty()) {
    where = output.exists ? "is the folder released" : "would be made inside the folder released";
  } else {
    where = output.exists ? "lies inside the folder released (it is " + met + ")"
                          : "would be made inside the folder released (in " + met + ")";
  }
  return Failure("Cannot release {folder} into {output}: the output folder {where}, and its bundles and manifests "
                 "would become files of the next release; choose an output folder outside {folder}",
                 folder, output.path, where, folder);
}

// Fails unless `folder` is a folder (or a link to one).
MaybeType<Failure, void> CheckInputFolder(PatchFileSystem& fileSystem, const std::string& folder) {
  MaybeType<Failure, FileStatus> status = fileSystem.GetStatus(folder);
  if (status.Failed()) return status.TakeFailure().AddContext("Cannot list {folder}", folder);
  if (status->isDirectory) return Ok();
  Platform::FileAttributes attributes;
  const bool looked = Platform::GetResolvedAttributes(folder, attributes) == 0;
  if (looked && attributes.isDirectory) return Ok();
  if (looked && status->symlinkTarget.empty() && attributes.isRegularFile) {
    return Failure("Cannot release {folder}: it is a file, not a folder", folder);
  }
  return Failure("Cannot release {folder}: it is not a folder", folder);
}

// Fills bundles with chunks in the order they come, writing each chunk as it comes:
// through a small buffer into "<bundle>.partial" beside the bundle (ReleaseOutput::Create),
// its writing to the disk started with each write, which its trailer closes; then it is
// closed. Finish puts them all on the disk in one flush of their file system and then at
// their names (ReleaseOutput::Publish), and those names on the disk: the cut never waits
// for the disk, and one commit serves every bundle. A bundle never stands in memory,
// however many chunks it holds, and a bundle at its name is always whole, on the disk. A
// bundle that fails stays beside its name for the run's end to remove.
class BundleSink {
 public:
  BundleSink(PatchFileSystem& fileSystem, ReleaseOutput& output, const FolderReleaseOptions& options,
             uint64_t firstBundleId, ManifestTables& tables)
      : fileSystem_(fileSystem),
        output_(output),
        folder_(output.Shown(ReleaseOutput::Place::kBundles)),
        options_(options),
        firstBundleId_(firstBundleId),
        tables_(tables) {}

  ~BundleSink() = default;
  BundleSink(const BundleSink&) = delete;
  BundleSink& operator=(const BundleSink&) = delete;

  MaybeType<Failure, void> Add(const CutChunk& chunk) {
    if (entries_.empty()) {
      const uint64_t id = firstBundleId_ + tables_.bundles.size();
      MaybeType<Failure, ReleaseOutput::File> made =
          output_.Create(ReleaseOutput::Place::kBundles, Vell::Bundle::FileName(id));
      if (made.Failed()) return made.TakeFailure();
      file_ = made.TakeValue();
      path_ = folder_ + "/" + file_.partial;
      written_ = 0;
      buffer_.clear();
      tables_.bundles.push_back({id, {}});
    }
    const uint32_t compressed = static_cast<uint32_t>(chunk.compressed.size());
    MaybeType<Failure, void> appended = Append(chunk.compressed);
    if (appended.Failed()) return appended;
    entries_.push_back({chunk.id, chunk.uncompressedSize, compressed});
    tables_.bundles.back().chunks.push_back({chunk.id, compressed, chunk.uncompressedSize});
    if (entries_.size() < options_.maxChunksPerBundle) return Ok();
    return Close();
  }

  // Ends the bundle being filled, if any: its trailer; its name comes at the end.
  MaybeType<Failure, void> Close() {
    if (entries_.empty()) return Ok();
    const uint64_t id = tables_.bundles.back().id;
    const std::string path = folder_ + "/" + Vell::Bundle::FileName(id);
    MaybeType<Failure, void> closed = Append(Vell::Bundle::EncodeTrailer(id, entries_));
    if (closed.Succeeded()) closed = Flush();
    entries_.clear();
    if (closed.Failed()) return closed.TakeFailure().AddContext("Cannot write {path}", path);
    output_.Close(file_);
    closed_.push_back(std::move(file_));
    return Ok();
  }

  // Ends the last bundle, gives every bundle its name, and puts the names on the disk.
  MaybeType<Failure, void> Finish() {
    MaybeType<Failure, void> finished = Close();
    if (finished.Succeeded()) finished = PublishClosed();
    if (finished.Succeeded()) finished = output_.SyncNames(ReleaseOutput::Place::kBundles);
    return finished;
  }

 private:
  static constexpr size_t kBufferBytes = 1 << 20;

  MaybeType<Failure, void> PublishClosed() {
    for (ReleaseOutput::File& file : closed_) {
      MaybeType<Failure, void> published = output_.Publish(file);
      if (published.Failed()) return published;
    }
    closed_.clear();
    return Ok();
  }

  MaybeType<Failure, void> Write(const void* bytes, uint64_t size) {
    MaybeType<Failure, void> written = fileSystem_.Write(file_.descriptor.Get(), written_, bytes, size);
    if (written.Failed()) return written.TakeFailure().AddContext("Cannot write {path}", path_);
    output_.StartWriteback(file_, written_, size);
    written_ += size;
    return Ok();
  }

  MaybeType<Failure, void> Append(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > kBufferBytes) {
      MaybeType<Failure, void> flushed = Flush();
      if (flushed.Failed()) return flushed;
    }
    if (bytes.size() >= kBufferBytes) return Write(bytes.data(), bytes.size());
    buffer_.append(bytes);
    return Ok();
  }

  MaybeType<Failure, void> Flush() {
    MaybeType<Failure, void> written = Write(buffer_.data(), buffer_.size());
    buffer_.clear();
    return written;
  }

  PatchFileSystem& fileSystem_;
  ReleaseOutput& output_;
  const std::string folder_;  // as the user knows it
  const FolderReleaseOptions& options_;
  const uint64_t firstBundleId_;
  ManifestTables& tables_;
  std::vector<Vell::Bundle::ChunkEntry> entries_;
  ReleaseOutput::File file_;
  std::string path_;  // of the file being written, as the user knows it
  uint64_t written_ = 0;
  std::string buffer_;
  std::vector<ReleaseOutput::File> closed_;  // whole and closed, not yet at their names
};

}  // namespace

ChunkSizes ChunkSizesOf(const FolderReleaseOptions& options) {
  if (options.minChunkSize != 0 || options.maxChunkSize != 0) {
    return {options.minChunkSize, options.chunkSize, options.maxChunkSize};
  }
  // The chunker tests each byte from the minimum on with a mask of b - 2 bits, b the
  // highest bit of the set's chunk size, up to that size (and with a stricter mask after
  // it): a cut comes every q = 2^(b - 2) bytes on average. With the set's chunk size at
  // the maximum, a chunk is the minimum and then about q bytes, the tail cut off at the
  // maximum. q is the largest power of two up to two thirds of the mean asked, and the
  // maximum four times the mean where the mask allows it (below 8q); the minimum is what
  // makes the mean the size asked.
  constexpr uint32_t kSmallest = 32;
  constexpr uint32_t kLargest = 8u << 20;
  const uint64_t mean = std::clamp<uint32_t>(options.chunkSize, kSmallest, kLargest);
  uint64_t q = 8;  // the smallest: a chunk size of 32
  while (q * 2 * 3 <= mean * 2 && q * 2 * 4 <= kLargest) q *= 2;
  const uint64_t maximum = std::min({8 * q - 4, mean * 4, uint64_t{kLargest}});
  // mean = minimum + q (1 - e^(-(maximum - minimum) / q)), which grows with the minimum,
  // solved for the minimum by halving.
  const auto meanOf = [&](double minimum) {
    return minimum + static_cast<double>(q) * (1 - std::exp((minimum - static_cast<double>(maximum)) / static_cast<double>(q)));
  };
  double low = 0;
  double high = static_cast<double>(maximum);
  for (int step = 0; step < 64; ++step) {
    const double middle = (low + high) / 2;
    (meanOf(middle) < static_cast<double>(mean) ? low : high) = middle;
  }
  const uint64_t rounded = static_cast<uint64_t>(high / 4 + 0.5) * 4;
  ChunkSizes sizes;
  sizes.minimum = static_cast<uint32_t>(std::clamp<uint64_t>(rounded, kSmallest, maximum));
  sizes.average = static_cast<uint32_t>(maximum);
  sizes.maximum = static_cast<uint32_t>(maximum);
  return sizes;
}

MaybeType<Failure, FolderRelease> WriteFolderRelease(const FolderReleaseOptions& options, const std::string& folder,
                                                     const std::string& output,
                                                     const ManifestFileOptions& fileOptions) {
  // The folder released is read as the user names it; the release is written only through
  // the files its output folder gives (ReleaseOutput), never by a path.
  const std::unique_ptr<PatchFileSystem> fileSystem = MakeReadingPatchFileSystem();
  return WriteFolderRelease(*fileSystem, options, folder, output, fileOptions);
}

MaybeType<Failure, FolderRelease> WriteFolderRelease(PatchFileSystem& fileSystem, const FolderReleaseOptions& options,
                                                     const std::string& folder, const std::string& output,
                                                     const ManifestFileOptions& fileOptions) {
  const ChunkSizes chunkSizes = ChunkSizesOf(options);
  if (PatchChunker::CheckParameters({options.chunkingVersion, chunkSizes.minimum, chunkSizes.average,
                                     chunkSizes.maximum})
          .Failed() ||
      options.maxChunksPerBundle == 0) {
    return Failure("Invalid release options");
  }
  MaybeType<Failure, void> input = CheckInputFolder(fileSystem, folder);
  if (input.Failed()) return input.TakeFailure();
  const auto cancelled = [&options] { return options.cancel != nullptr && options.cancel->IsCancelled(); };

  // The output path: folders where it is there, and not the folder released nor inside it.
  MaybeType<Failure, ReleaseOutput::Plan> plan = ReleaseOutput::Look(output);
  if (plan.Failed()) return plan.TakeFailure();
  Platform::FileIdentity top;
  if (Platform::GetResolvedIdentity(folder, top) == 0 && top == plan->anchor) {
    return OutputInsideInput(folder, *plan, std::string());
  }

  // The files, in path order, each one a patch run installs.
  std::vector<FileItem> files;
  std::vector<std::string> folders;
  bool refused = false;
  MaybeType<Failure, void> listed = fileSystem.ListDirectory(
      folder,
      [&](PatchFileSystem::DirectoryEntry& entry) -> MaybeType<Failure, void> {
        MaybeType<Failure, void> checked =
            cancelled() ? MaybeType<Failure, void>(Failure(ReleaseOutput::kInterrupted)) : CheckEntry(folder, entry);
        if (checked.Succeeded() && entry.status.isDirectory) {
          // The output folder (or the folder it would be made in), wherever it lies.
          const std::string path = folder + "/" + entry.path;
          MaybeType<Failure, Platform::FileIdentity> identity = fileSystem.GetIdentity(path);
          if (identity.Succeeded() && *identity == plan->anchor) checked = OutputInsideInput(folder, *plan, path);
        }
        if (checked.Failed()) {
          refused = true;
          return checked;
        }
        if (entry.status.isDirectory) {
          folders.push_back(entry.path);  // made from the files' paths
          return Ok();
        }
        files.push_back({entry.path, entry.status.symlinkTarget, entry.status.size,
                         (entry.status.permissions & kPermissionExecutable) != 0});
        return Ok();
      },
      true);
  if (listed.Failed()) {
    if (refused) return listed.TakeFailure();
    return listed.TakeFailure().AddContext("Cannot list {folder}", folder);
  }
  std::sort(files.begin(), files.end(), [](const FileItem& a, const FileItem& b) { return a.path < b.path; });

  // Every folder holds something: a file or link below it.
  std::unordered_set<std::string> holding;
  for (const FileItem& file : files) {
    for (size_t slash = file.path.find('/'); slash != std::string::npos; slash = file.path.find('/', slash + 1)) {
      holding.insert(file.path.substr(0, slash));
    }
  }
  std::sort(folders.begin(), folders.end());
  for (const std::string& empty : folders) {
    if (holding.contains(empty)) continue;
    return Failure("Cannot release the empty folder {path}: an install holds a folder only for the files in it (a "
                   "patch run makes no empty folder, and removes one as no part of the install); put a file in it "
                   "or remove it",
                   folder + "/" + empty);
  }
  if (files.empty()) {
    return Failure("Cannot release the empty folder {folder}: a release of nothing would delete every file of the "
                   "installs it updates; put the files to release in it",
                   folder);
  }

  // The most chunks the files can have, and so the most bundles the release can need:
  // every chunk of a file but its last has the minimum size at least.
  uint64_t mostChunks = 0;
  for (const FileItem& file : files) {
    if (file.symlinkTarget.empty()) mostChunks += (file.size + chunkSizes.minimum - 1) / chunkSizes.minimum;
  }
  const uint64_t mostBundles = (mostChunks + options.maxChunksPerBundle - 1) / options.maxChunksPerBundle;

  // The bundle IDs as the output folder has them now, before anything is written; again
  // once the folder is held.
  const std::string bundlesNow = output + "/bundles";
  MaybeType<Failure, bool> haveBundles = fileSystem.Exists(bundlesNow);
  MaybeType<Failure, uint64_t> firstBundleId =
      ChooseFirstBundleId(fileSystem, haveBundles.Succeeded() && !*haveBundles ? std::string() : bundlesNow,
                          bundlesNow, options.firstBundleId, mostBundles, false);
  if (firstBundleId.Failed()) return firstBundleId.TakeFailure();
  if (cancelled()) return Failure(ReleaseOutput::kInterrupted);

  MaybeType<Failure, std::unique_ptr<ReleaseOutput>> held =
      ReleaseOutput::Hold(*plan, HoldOptions{options.lockWait, options.notice, options.cancel, options.disk});
  if (held.Failed()) return held.TakeFailure();
  ReleaseOutput& out = **held;
  // From here on a failure removes what the run made, and says what went.
  const auto abandon = [&out](Failure failure) {
    const std::string removed = out.Abandon();
    if (!removed.empty()) failure.SetMessage(std::string(failure.GetMessage()) + "; " + removed);
    return failure;
  };
  MaybeType<Failure, void> places = out.OpenPlaces();
  if (places.Failed()) return abandon(places.TakeFailure());
  NoteLeftovers(fileSystem, out, options);
  firstBundleId = ChooseFirstBundleId(fileSystem, out.Reach(ReleaseOutput::Place::kBundles),
                                      out.Shown(ReleaseOutput::Place::kBundles), options.firstBundleId, mostBundles,
                                      true);
  if (firstBundleId.Failed()) return abandon(firstBundleId.TakeFailure());

  CutOptions cutOptions;
  cutOptions.parameters = {options.chunkingVersion, chunkSizes.minimum, chunkSizes.average, chunkSizes.maximum};
  cutOptions.compressionLevel = options.compressionLevel;
  const uint32_t hardware = Platform::GetHardwareThreadCount();
  cutOptions.threads = options.threads != 0 ? options.threads : std::max<uint32_t>(1, hardware);
  // Fewer workers need fewer blocks ahead of the writer.
  cutOptions.maxBytesInFlight =
      std::min(options.maxBytesInFlight, cutOptions.threads * FolderReleaseOptions::kBytesInFlightPerThread);
  cutOptions.blockBytes = options.blockBytes;
  cutOptions.cancel = options.cancel;
  std::vector<CutFile> cuts;
  cuts.reserve(files.size());
  for (const FileItem& file : files) {
    cuts.push_back({folder + "/" + file.path, file.symlinkTarget.empty() ? file.size : 0});
  }

  FolderRelease made;
  ManifestTables tables;
  BundleSink bundles(fileSystem, out, options, *firstBundleId, tables);
  std::unordered_set<uint64_t> stored;
  std::vector<std::vector<uint64_t>> chunkIds(files.size());
  std::vector<uint64_t> sizes(files.size(), 0);
  // The cut stops at its next chunk once the run is cancelled; a failure of the cut, or of
  // a bundle, removes what the run made.
  MaybeType<Failure, void> cut =
      CutFiles(fileSystem, cuts, cutOptions, [&](uint32_t file, const CutChunk& chunk) -> MaybeType<Failure, void> {
        if (cancelled()) return Failure(ReleaseOutput::kInterrupted);
        chunkIds[file].push_back(chunk.id);
        sizes[file] += chunk.uncompressedSize;
        if (!stored.insert(chunk.id).second) return Ok();
        return bundles.Add(chunk);
      });
  if (cut.Failed()) return abandon(cancelled() ? Failure(ReleaseOutput::kInterrupted) : cut.TakeFailure());
  MaybeType<Failure, void> closed = bundles.Finish();
  if (closed.Failed()) return abandon(closed.TakeFailure());

  // The manifest's tables, as ReleaseWriter makes them.
  tables.chunkingParameterSets.push_back(
      {0, options.chunkingVersion, chunkSizes.minimum, chunkSizes.average, chunkSizes.maximum});
  tables.directories.push_back({0, 0, ""});
  std::unordered_map<std::string, uint64_t> directoryIds;
  for (uint32_t f = 0; f < files.size(); ++f) {
    const FileItem& file = files[f];
    const std::vector<std::string> parts = SplitPath(file.path);
    uint64_t parentId = 0;
    std::string prefix;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      prefix += (i == 0 ? "" : "/") + parts[i];
      auto found = directoryIds.find(prefix);
      if (found == directoryIds.end()) {
        const uint64_t id = directoryIds.size() + 1;
        tables.directories.push_back({id, parentId, parts[i]});
        found = directoryIds.emplace(prefix, id).first;
      }
      parentId = found->second;
    }
    if (file.symlinkTarget.empty() && sizes[f] != file.size) {
      return abandon(Failure("{path} changed size while it was read", folder + "/" + file.path));
    }
    ManifestTables::File table;
    table.id = f + 1;
    table.directoryId = parentId;
    table.size = sizes[f];
    table.name = parts.back();
    table.chunkIds = std::move(chunkIds[f]);
    table.permissions = file.executable ? 1 : 0;
    table.symlinkTarget = file.symlinkTarget;
    tables.files.push_back(std::move(table));
    made.bytes += sizes[f];
  }

  const std::string body = WriteManifestBody(tables);
  made.releaseId = XXH64(body.data(), body.size(), 0);
  char name[40];
  std::snprintf(name, sizeof name, "manifests/%016llX.manifest", static_cast<unsigned long long>(made.releaseId));
  made.manifestPath = name;
  if (cancelled()) return abandon(Failure(ReleaseOutput::kInterrupted));
  MaybeType<Failure, void> written =
      WriteManifest(fileSystem, out, Paths::GetFileName(made.manifestPath), EncodeManifestFile(body, fileOptions));
  if (written.Succeeded()) written = out.SyncNames(ReleaseOutput::Place::kManifests);
  if (written.Failed()) return abandon(written.TakeFailure());
  out.Keep();
  made.files = files.size();
  made.chunks = stored.size();
  made.bundles = tables.bundles.size();
  made.firstBundleId = made.bundles == 0 ? 0 : tables.bundles.front().id;
  return made;
}

}  // namespace Vell::Releases
