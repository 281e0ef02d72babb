// The trust anchors of the code-signature fuzz targets: the root and the pinned signer of
// the throw-away authority their seeds were signed under (SigningAnchors.h).
#pragma once

#include <cstring>
#include <iterator>

#include "base/CodeSigning.h"
#include "fuzz/signing/SigningAnchors.h"

namespace FuzzSigning {

inline const Vell::CodeSigning::TrustAnchors& Anchors() {
  static const Vell::CodeSigning::TrustAnchors* anchors = [] {
    auto* made = new Vell::CodeSigning::TrustAnchors;
    made->roots.assign(std::begin(kRoot), std::end(kRoot));
    made->pinnedSigners.emplace_back();
    static_assert(sizeof(kSignerFingerprint) == sizeof(Vell::CodeSigning::Fingerprint));
    std::memcpy(made->pinnedSigners.back().data(), kSignerFingerprint, sizeof(kSignerFingerprint));
    return made;
  }();
  return *anchors;
}

}  // namespace FuzzSigning
