/*
 * Builds a whole release in memory, in stages that each read what the one before settled. Build
 * cuts files into chunks, compresses each distinct chunk, packs the frames into bundles, fills
 * ManifestTables from the result, and last serializes, hashes and frames the manifest. Chunk
 * offsets need the compressed sizes, and the release ID needs the finished body, so the stages
 * cannot be swapped. The serializing, framing and signing functions keep no state, so that tail
 * can be run again on edited tables. Library failures end the process through Fail, except in
 * ChunkCompressor, which returns zstd error codes.
 */
#include "tools/release/ReleaseWriter.h"

#include <xxhash.h>
// For the parameters that let zstd read and write the caller's buffers in place.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "patching/formats/Bundle.h"
#include "patching/formats/ChunkId.h"
#include "patching/formats/PatchChunker.h"
#include "patching/formats/ReleaseManifestSchema_generated.h"

namespace Vell::Releases {

namespace {

// The writer's inputs come from tests; a library call that fails means a broken test set-up.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "ReleaseWriter: %s\n", what);
  std::abort();
}

// Shifting fixes the byte order as little-endian whatever the host's is: 28 becomes 1C 00 00 00.
void PutUInt32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

void PutUInt64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// One-shot compression knows the input size from the start, so unlike a ChunkCompressor frame this
// one records it.
std::string Compress(const std::string& data, int level) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const size_t size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  if (ZSTD_isError(size)) Fail(ZSTD_getErrorName(size));
  out.resize(size);
  return out;
}

struct MdContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

// The context may be null if zstd cannot allocate it; Compress reports that on use, and
// ZSTD_freeCCtx accepts null.
ChunkCompressor::ChunkCompressor(int level) : context_(ZSTD_createCCtx()), level_(level) {}

ChunkCompressor::~ChunkCompressor() { ZSTD_freeCCtx(context_); }

size_t ChunkCompressor::Compress(void* out, size_t room, const void* data, size_t size) {
  ZSTD_CCtx* const context = context_;
  // zstd returns errors as negated codes cast to size_t, so this value passes ZSTD_isError like
  // one from the library.
  if (context == nullptr) return static_cast<size_t>(-ZSTD_error_memory_allocation);
  // A session reset drops a frame that an earlier failed call left unfinished but keeps the
  // parameters. It has to come first, since zstd takes the buffer parameters below only between
  // frames.
  size_t result = ZSTD_CCtx_reset(context, ZSTD_reset_session_only);
  if (!ZSTD_isError(result)) result = ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level_);
  if (ZSTD_isError(result)) return result;
  // Where zstd knows these, it reads the chunk and writes the frame in place instead of
  // through buffers of its own; the frame is the same either way.
  (void)ZSTD_CCtx_setParameter(context, ZSTD_c_stableInBuffer, 1);
  (void)ZSTD_CCtx_setParameter(context, ZSTD_c_stableOutBuffer, 1);
  // With stable buffers zstd expects the same pointers and positions on every call for a frame, so
  // both structs live outside the loop and only zstd moves their positions.
  ZSTD_inBuffer input{data, size, 0};
  ZSTD_outBuffer output{out, room, 0};
  // A first step that does not end the frame leaves its size untold, and with it the
  // parameters zstd would choose for that size.
  result = ZSTD_compressStream2(context, &output, &input, ZSTD_e_continue);
  while (!ZSTD_isError(result)) {
    // ZSTD_e_end returns the number of bytes still to flush. Zero means the frame is complete and
    // output.pos is its size; more than zero with a full output means `room` was too small, and
    // without that check the loop could go on without progress.
    result = ZSTD_compressStream2(context, &output, &input, ZSTD_e_end);
    if (result == 0) return output.pos;
    if (!ZSTD_isError(result) && output.pos == output.size) return static_cast<size_t>(-ZSTD_error_dstSize_tooSmall);
  }
  return result;
}

// Signs in two steps: a call with a null output yields the largest possible signature size, and
// the second call writes the signature and sets `size` to the length used, hence the final resize.
std::string SignSha256(EVP_PKEY* key, const std::string& data) {
  std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context(EVP_MD_CTX_new());
  size_t size = 0;
  if (EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &size,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    Fail("EVP_DigestSign failed");
  }
  std::string signature(size, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    Fail("EVP_DigestSign failed");
  }
  signature.resize(size);
  return signature;
}

std::string FrameManifestFile(const std::string& compressedBody, uint32_t uncompressedSize,
                              uint64_t manifestId, const ManifestFileOptions& options) {
  std::string file = "VMAN";
  file.push_back(static_cast<char>(options.majorVersion));
  file.push_back(static_cast<char>(options.minorVersion));
  file.push_back('\0');
  file.push_back(options.signingKey != nullptr ? '\1' : '\0');
  // The body's offset in the file. The fixed header is 28 bytes: 4 of magic, 2 of version, 2
  // single bytes, then 4 + 4 + 8 + 4 for the numbers. A gap of 4 bytes puts the body at 32.
  PutUInt32(file, static_cast<uint32_t>(28 + options.gap.size()));
  PutUInt32(file, static_cast<uint32_t>(compressedBody.size()));
  PutUInt64(file, manifestId);
  PutUInt32(file, uncompressedSize);
  file += options.gap;
  file += compressedBody;
  // The signature is computed before it is appended, so it covers the header, gap and compressed
  // body but not itself. The byte that announces it is already set by then and is covered too.
  if (options.signingKey != nullptr) file += SignSha256(options.signingKey, file);
  return file;
}

// Size and ID describe the uncompressed body, so another compression level, gap or key changes the
// file but not its manifest ID.
std::string EncodeManifestFile(const std::string& body, const ManifestFileOptions& options) {
  return FrameManifestFile(Compress(body, options.compressionLevel),
                           static_cast<uint32_t>(body.size()), XXH64(body.data(), body.size(), 0),
                           options);
}

std::string Release::BundleFileName(uint64_t bundleId) { return Vell::Bundle::FileName(bundleId); }

std::vector<std::pair<uint64_t, uint32_t>> ReleaseWriter::CutFile(const File& file) const {
  PatchChunker::ChunkingParameters parameters;
  parameters.version = options_.chunkingVersion;
  // Equal sizes are the starting point and stay in force when no added set has the file's set ID.
  // If several sets share that ID, the last one added wins. At 64 KiB, a file of 153600 bytes is
  // cut at 0, 65536 and 131072, the last piece being 22528 bytes.
  parameters.minimumSize = parameters.averageSize = parameters.maximumSize = options_.chunkSize;
  for (const ParameterSet& set : sets_) {
    if (set.id != file.chunkingParameterSetId) continue;
    parameters.minimumSize = set.minChunkSize;
    parameters.averageSize = set.chunkSize;
    parameters.maximumSize = set.maxChunkSize;
  }
  PatchChunker::Options options;
  for (const Key& key : keys_) {
    // Key ID 0 stands for "no key", so a key added under 0 is not used for cutting.
    if (file.keyId != 0 && key.id == file.keyId) options.key.assign(key.data.begin(), key.data.end());
  }
  PatchChunker chunker(options, parameters);
  std::vector<std::pair<uint64_t, uint32_t>> pieces;
  const std::string& content = file.content;
  // The chunker pulls bytes through the first callback and reports each piece through the second.
  // The copy has no bounds check of its own: it relies on requests staying within the
  // content.size() passed here. The second callback ignores its first argument, because Build
  // computes chunk IDs from the bytes.
  auto cut = chunker.Chunk(
      content.size(), file.type,
      [&content](uint8_t* destination, uint64_t offset, uint32_t size) -> MaybeType<Failure, void> {
        std::memcpy(destination, content.data() + offset, size);
        return Ok();
      },
      [&pieces](uint64_t, uint64_t offset, uint32_t size) -> MaybeType<Failure, void> {
        pieces.emplace_back(offset, size);
        return Ok();
      });
  if (cut.Failed()) Fail(cut.GetFailure().GetMessage());
  return pieces;
}

// Works only on local state and leaves the writer unchanged, so it can be called again.
// `fileOptions` is used only in the last step, so calls that differ in it alone give the same body
// and bundles.
Release ReleaseWriter::Build(const ManifestFileOptions& fileOptions) const {
  Release release;

  // Directories by path, numbered in the order the paths first appear.
  struct Directory {
    uint64_t id;
    uint64_t parentId;
    std::string name;
  };
  std::vector<Directory> directories;
  std::unordered_map<std::string, uint64_t> directoryIds;

  // `file` points into files_, which stays unchanged while Build runs.
  struct PendingFile {
    const File* file;
    uint64_t id;
    uint64_t directoryId;
    std::string name;
    std::vector<uint64_t> chunkIds;
  };
  std::vector<PendingFile> pending;
  std::vector<uint64_t> chunkOrder;  // distinct chunks in first-use order
  // Filled together with chunkOrder and release.contents, one entry per distinct chunk, so the
  // at() lookups further down find every ID.
  std::unordered_map<uint64_t, std::string> compressed;

  // With 0 chunks per bundle, the bundle loop would never advance.
  if (options_.chunkSize == 0 || options_.maxChunksPerBundle == 0) Fail("sizes must not be 0");
  ChunkCompressor compressor(options_.compressionLevel);
  const uint8_t version = options_.chunkingVersion;
  for (const File& file : files_) {
    const std::vector<std::string> parts = SplitPath(file.path);
    uint64_t parentId = 0;
    std::string prefix;
    // Walks all components but the last, which is the file name. For "a/b/c.txt" the prefixes are
    // "a" (ID 1, parent 0) and "a/b" (ID 2, parent 1), and the file lands in directory 2. A later
    // "a/d.txt" finds "a" again and makes nothing new.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      prefix += (i == 0 ? "" : "/") + parts[i];
      auto found = directoryIds.find(prefix);
      if (found == directoryIds.end()) {
        // IDs start at 1 because 0 is the top directory, which is added to the tables separately.
        const uint64_t id = directories.size() + 1;
        directories.push_back({id, parentId, parts[i]});
        found = directoryIds.emplace(prefix, id).first;
      }
      parentId = found->second;
    }

    PendingFile entry{&file, pending.size() + 1, parentId, parts.back(), {}};
    // A symbolic link gets no chunks, so its size in the tables stays 0.
    if (file.symlinkTarget.empty()) {
      for (const auto& [offset, size] : CutFile(file)) {
        const std::string piece = file.content.substr(offset, size);
        const uint64_t chunkId =
            ComputeChunkId(piece.data(), static_cast<uint32_t>(piece.size()), version);
        // Recorded before the duplicate check, since the file needs every occurrence. Pieces X, Y,
        // X give the file three IDs, while chunkOrder and the bundles get only X and Y.
        entry.chunkIds.push_back(chunkId);
        if (release.contents.emplace(chunkId, piece).second) {
          chunkOrder.push_back(chunkId);
          std::string frame(ZSTD_compressBound(piece.size()), '\0');
          const size_t size = compressor.Compress(frame.data(), frame.size(), piece.data(), piece.size());
          if (ZSTD_isError(size)) Fail(ZSTD_getErrorName(size));
          frame.resize(size);
          compressed.emplace(chunkId, std::move(frame));
        }
      }
    }
    pending.push_back(std::move(entry));
  }

  // Bundles take the chunks in first-use order.
  for (size_t i = 0; i < chunkOrder.size(); i += options_.maxChunksPerBundle) {
    Release::Bundle bundle;
    bundle.id = options_.firstBundleId + release.bundles.size();
    std::vector<Vell::Bundle::ChunkEntry> entries;
    for (size_t j = i; j < chunkOrder.size() && j < i + options_.maxChunksPerBundle; ++j) {
      const uint64_t chunkId = chunkOrder[j];
      const std::string& bytes = compressed.at(chunkId);
      Release::Chunk chunk;
      chunk.id = chunkId;
      chunk.bundleId = bundle.id;
      // Must be read before the frame is appended. Frames of 100 and 40 bytes get offsets 0 and
      // 100, and the trailer starts at 140.
      chunk.offset = bundle.file.size();
      chunk.compressedSize = static_cast<uint32_t>(bytes.size());
      chunk.uncompressedSize = static_cast<uint32_t>(release.contents.at(chunkId).size());
      release.chunks.emplace(chunkId, chunk);
      bundle.chunkIds.push_back(chunkId);
      bundle.file += bytes;
      entries.push_back({chunkId, chunk.uncompressedSize, chunk.compressedSize});
    }
    bundle.file += Vell::Bundle::EncodeTrailer(bundle.id, entries);
    release.bundles.push_back(std::move(bundle));
  }

  ManifestTables& tables = release.tables;
  for (const Release::Bundle& bundle : release.bundles) {
    ManifestTables::Bundle entry;
    entry.id = bundle.id;
    for (uint64_t chunkId : bundle.chunkIds) {
      const Release::Chunk& chunk = release.chunks.at(chunkId);
      // The compressed size comes first here, the reverse of the bundle entry above. Both are
      // uint32_t, so a swap would compile unnoticed.
      entry.chunks.push_back({chunk.id, chunk.compressedSize, chunk.uncompressedSize});
    }
    tables.bundles.push_back(std::move(entry));
  }
  for (const Tag& tag : tags_) tables.tags.push_back({tag.id, tag.name});
  for (const Key& key : keys_) tables.keys.push_back({key.id, key.data});
  bool haveDefault = false;
  for (const ParameterSet& set : sets_) {
    haveDefault = haveDefault || set.id == 0;
    tables.chunkingParameterSets.push_back(
        {set.id, version, set.minChunkSize, set.chunkSize, set.maxChunkSize});
  }
  // Files that name no set refer to set 0, so it is written even when it was not added.
  if (!haveDefault) {
    tables.chunkingParameterSets.push_back(
        {0, version, options_.chunkSize, options_.chunkSize, options_.chunkSize});
  }
  // The top directory is its own parent and has an empty name. The others follow in creation
  // order, so a parent precedes its children.
  tables.directories.push_back({0, 0, ""});
  for (const Directory& directory : directories) {
    tables.directories.push_back({directory.id, directory.parentId, directory.name});
  }
  for (const PendingFile& entry : pending) {
    const File& file = *entry.file;
    ManifestTables::File table;
    table.id = entry.id;
    table.directoryId = entry.directoryId;
    // Repeated chunks count each time, which makes this the full file length: X, Y, X adds X's
    // size twice.
    for (uint64_t chunkId : entry.chunkIds) table.size += release.contents.at(chunkId).size();
    table.name = entry.name;
    table.tagMask = file.tagMask;
    table.exactTagMatch = file.exactTagMatch ? 1 : 0;
    table.stage = file.stage;
    table.chunkIds = entry.chunkIds;
    table.permissions = file.executable ? 1 : 0;
    table.symlinkTarget = file.symlinkTarget;
    table.keyId = file.keyId;
    table.chunkingParameterSetId = file.chunkingParameterSetId;
    table.type = file.type;
    tables.files.push_back(std::move(table));

    Release::File info;
    info.path = file.path;
    info.fileId = entry.id;
    // Hashes the path exactly as it was added, so "a/b" and "a//b" get different IDs.
    info.pathId = XXH64(file.path.data(), file.path.size(), 0);
    info.chunkIds = entry.chunkIds;
    release.files.push_back(std::move(info));
  }

  release.body = WriteManifestBody(tables);
  // The same hash of the same bytes as the manifest ID that EncodeManifestFile puts in the header,
  // so the two agree.
  release.releaseId = XXH64(release.body.data(), release.body.size(), 0);
  release.manifestFile = EncodeManifestFile(release.body, fileOptions);
  return release;
}

// The result has at least one element, which Build relies on when it takes the last one as the
// file name: "" gives one empty part, "a/" gives "a" and "", and "a//b" gives "a", "" and "b".
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find('/', start);
    parts.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// Works from the leaves up, because FlatBuffers cannot start a string, vector or table while
// another table is being built.
std::string WriteManifestBody(const ManifestTables& tables) {
  flatbuffers::FlatBufferBuilder builder(1024);
  auto text = [&builder](const std::string& value) {
    // A null offset makes the generated Create functions leave the field out.
    return value.empty() ? flatbuffers::Offset<flatbuffers::String>() : builder.CreateString(value);
  };
  auto vector = [&builder](const auto& items) {
    using Item = typename std::decay_t<decltype(items)>::value_type;
    return items.empty() ? flatbuffers::Offset<flatbuffers::Vector<Item>>() : builder.CreateVector(items);
  };

  // FlatBuffers fills its buffer from the back, so tables made later lie lower. Making
  // the last bundle's last chunk first puts every bundle's chunk tables above those of
  // the bundles before it, in listing order.
  const size_t bundleCount = tables.bundles.size();
  std::vector<std::vector<flatbuffers::Offset<ManifestChunk>>> chunkTables(bundleCount);
  for (size_t step = 0; step < bundleCount; ++step) {
    // Three bundles are visited as 2, 1, 0, or as 0, 1, 2 when misplaced. Offsets are stored by
    // index, so the listing order is the same either way and only the tables' positions differ.
    const size_t b = tables.misplaceChunkTables ? step : bundleCount - 1 - step;
    const auto& chunks = tables.bundles[b].chunks;
    chunkTables[b].resize(chunks.size());
    // Testing before decrementing lets the unsigned index reach 0 without wrapping, and skips a
    // bundle without chunks.
    for (size_t c = chunks.size(); c-- > 0;) {
      chunkTables[b][c] = CreateManifestChunk(builder, chunks[c].id, chunks[c].compressedSize,
                                              chunks[c].uncompressedSize);
    }
  }
  std::vector<flatbuffers::Offset<ManifestBundle>> bundles;
  for (size_t b = 0; b < bundleCount; ++b) {
    bundles.push_back(CreateManifestBundle(builder, tables.bundles[b].id, vector(chunkTables[b])));
  }

  std::vector<flatbuffers::Offset<ManifestTag>> tags;
  for (const auto& tag : tables.tags) tags.push_back(CreateManifestTag(builder, tag.id, text(tag.name)));

  std::vector<flatbuffers::Offset<ManifestFile>> files;
  for (const auto& file : tables.files) {
    const auto name = text(file.name);
    const auto chunkIds = vector(file.chunkIds);
    const auto target = text(file.symlinkTarget);
    files.push_back(CreateManifestFile(builder, file.id, file.directoryId, file.size, name,
                                       file.tagMask, file.exactTagMatch, file.stage, chunkIds,
                                       file.permissions, target, file.keyId,
                                       file.chunkingParameterSetId, file.type));
  }

  std::vector<flatbuffers::Offset<ManifestDirectory>> directories;
  for (const auto& directory : tables.directories) {
    directories.push_back(
        CreateManifestDirectory(builder, directory.id, directory.parentId, text(directory.name)));
  }

  std::vector<flatbuffers::Offset<ManifestKey>> keys;
  for (const auto& key : tables.keys) {
    // The helper takes its element type from the container, so the copy to uint8_t is what makes
    // this a vector of unsigned bytes.
    const std::vector<uint8_t> data(key.data.begin(), key.data.end());
    keys.push_back(CreateManifestKey(builder, key.id, vector(data)));
  }

  std::vector<flatbuffers::Offset<ManifestChunkingParameterSet>> sets;
  for (const auto& set : tables.chunkingParameterSets) {
    sets.push_back(CreateManifestChunkingParameterSet(builder, set.id, set.chunkingVersion,
                                                      set.minChunkSize, set.chunkSize,
                                                      set.maxChunkSize));
  }

  builder.Finish(CreateManifestBody(builder, vector(bundles), vector(tags), vector(files),
                                    vector(directories), vector(keys), vector(sets)));
  // The buffer belongs to the builder and goes away with it, so it is copied. The explicit length
  // keeps the zero bytes inside.
  return std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
}

}  // namespace Vell::Releases
