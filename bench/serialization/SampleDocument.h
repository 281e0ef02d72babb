// The documents the serialization benchmarks read and write: a page of records shaped
// like a JSON API reply (texts, integers, floats, flags, a tag list and a nested
// address), about 320 bytes a record as compact JSON. The sample holds 5,500 records
// (about 1.7 MB); RecordsForMegabytes tells how many make a document of a given size. Every
// document begins with the same records. Deterministic.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "binding/BindingProperty.h"

namespace VellBench {

inline constexpr int kRecords = 5500;

inline Vell::BindingProperty MakeDocument(int records) {
  static const char* const kTags[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"};
  static const char* const kCities[] = {"Amsterdam", "Lisbon", "Reykjavik", "Montevideo"};
  uint64_t seed = 88172645463325252ull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  Vell::BindingProperty root;
  root["status"] = "ok";
  root["page"] = 1u;
  root["total"] = uint64_t(records);
  Vell::BindingProperty& items = root["items"];
  char buffer[64];
  for (int i = 0; i < records; ++i) {
    Vell::BindingProperty& item = items.Append();
    item["id"] = uint64_t(1000000 + i);
    snprintf(buffer, sizeof buffer, "%08llx-%04llx-4%03llx-a%03llx-%012llx",
             (unsigned long long)(next() & 0xffffffff), (unsigned long long)(next() & 0xffff),
             (unsigned long long)(next() & 0xfff), (unsigned long long)(next() & 0xfff),
             (unsigned long long)(next() & 0xffffffffffff));
    item["uuid"] = buffer;
    item["name"] = "User " + std::to_string(next() % 100000);
    item["email"] = "user" + std::to_string(next() % 100000) + "@example.org";
    snprintf(buffer, sizeof buffer, "2024-%02d-%02dT%02d:%02d:00Z", int(1 + next() % 12),
             int(1 + next() % 28), int(next() % 24), int(next() % 60));
    item["created"] = buffer;
    item["active"] = next() % 2 == 0;
    item["score"] = double(next() % 100000) / 100.0 + 0.001;
    item["balance"] = -int64_t(next() % 1000000);
    item["views"] = uint64_t(next() % 1000000);
    Vell::BindingProperty& tags = item["tags"];
    for (int t = 0; t < 3; ++t) tags[t] = kTags[next() % 6];
    Vell::BindingProperty& address = item["address"];
    address["street"] = std::to_string(1 + next() % 999) + " Harbour Street";
    address["city"] = kCities[next() % 4];
    address["zip"] = std::to_string(10000 + next() % 90000);
  }
  return root;
}

inline const Vell::BindingProperty& SampleDocument() {
  static const Vell::BindingProperty document = MakeDocument(kRecords);
  return document;
}

// Records that make about `megabytes` MB (10^6 bytes) of compact JSON.
inline int RecordsForMegabytes(int megabytes) { return megabytes * 1000000 / 320; }

}  // namespace VellBench
