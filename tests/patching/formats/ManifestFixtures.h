// Small manifests for the manifest reader's tests: the least a body needs, a sample
// release with a bit of everything, and parsing shortcuts.
#pragma once

#include <memory>
#include <string>

#include "base/MaybeType.h"
#include "patching/formats/ReleaseManifest.h"
#include "tests/support/ReleaseWriter.h"

namespace Vell::Testing {

// Options that take unsigned manifests: what tests use when signatures are not the point.
inline ReleaseManifest::Options UnsignedOptions() {
  ReleaseManifest::Options options;
  options.allowUnsignedManifests = true;
  return options;
}

// The top directory and the default chunking parameter set, nothing else.
inline ManifestTables MinimalTables() {
  ManifestTables tables;
  tables.directories.push_back({0, 0, ""});
  tables.chunkingParameterSets.push_back({0, 3, 1024, 4096, 16384});
  return tables;
}

// Two bundles (B1 with chunks C1 and C2, B2 with C3), tags 1 "en" and 3 "hd", key 7, a
// second chunking set 5, directories a (3) and a/b (7), and the files a/b/c.txt (C1 C3,
// tag 3) and top.bin (C2) in the top folder.
inline ManifestTables SampleTables() {
  ManifestTables tables = MinimalTables();
  tables.bundles.push_back({0xB1, {{0xC1, 100, 1000}, {0xC2, 200, 2000}}});
  tables.bundles.push_back({0xB2, {{0xC3, 300, 3000}}});
  tables.tags.push_back({1, "en"});
  tables.tags.push_back({3, "hd"});
  tables.keys.push_back({7, "key bytes"});
  tables.chunkingParameterSets.push_back({5, 3, 10, 20, 30});
  tables.directories.push_back({3, 0, "a"});
  tables.directories.push_back({7, 3, "b"});
  ManifestTables::File nested;
  nested.id = 0xF1;
  nested.directoryId = 7;
  nested.size = 4000;
  nested.name = "c.txt";
  nested.tagMask = 0x4;
  nested.chunkIds = {0xC1, 0xC3};
  nested.keyId = 7;
  nested.chunkingParameterSetId = 5;
  tables.files.push_back(nested);
  ManifestTables::File top;
  top.id = 0xF2;
  top.size = 2000;
  top.name = "top.bin";
  top.chunkIds = {0xC2};
  tables.files.push_back(top);
  return tables;
}

inline MaybeType<Failure, std::unique_ptr<ReleaseManifest>> ParseFile(
    const std::string& file, const ReleaseManifest::Options& options = UnsignedOptions()) {
  return ReleaseManifest::ParseData(options, file.data(), file.size());
}

inline MaybeType<Failure, std::unique_ptr<ReleaseManifest>> ParseTables(
    const ManifestTables& tables, const ReleaseManifest::Options& options = UnsignedOptions()) {
  return ParseFile(EncodeManifestFile(WriteManifestBody(tables)), options);
}

}  // namespace Vell::Testing
