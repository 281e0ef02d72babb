// WadWriter: builds WAD archives (layout in ui/WadFormat.h) for the build and for tests.
// It is a build tool and is never linked into the program.
//
// Files are added by path; Write packs them (stored, or as one zstd frame each, with
// the content size in the frame header), sorts the table by path key, and signs it with
// an RSA private key. The key helpers make and read the key pairs the build uses.
//
// A writer is used by one thread at a time.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Vell::WadWriter {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const;
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// A new RSA 2048-bit key pair; null on failure.
Key GenerateKey();
// The private key in a PEM file / the key's public half as DER SubjectPublicKeyInfo.
Key ReadPrivateKeyPem(const std::string& path);
bool WritePrivateKeyPem(EVP_PKEY* key, const std::string& path);
std::vector<uint8_t> PublicKeyDer(EVP_PKEY* key);

class Archive {
 public:
  // Adds a file stored as is (type 0) or as one zstd frame (type 3) at `level`.
  void Add(const std::string& path, std::vector<uint8_t> bytes, uint8_t type = 3, int level = 19);
  // The archive's bytes, signed with `key`; empty on failure.
  std::vector<uint8_t> Write(EVP_PKEY* key, uint8_t majorVersion = 3, uint8_t minorVersion = 0) const;

 private:
  struct File {
    std::string path;
    std::vector<uint8_t> bytes;
    uint8_t type;
    int level;
  };
  std::vector<File> files_;
};

// Signs `table` (RSA PKCS #1 v1.5, SHA-256) into 256 bytes; false on failure.
bool SignTable(EVP_PKEY* key, const uint8_t* table, size_t size, uint8_t* signature);

}  // namespace Vell::WadWriter
