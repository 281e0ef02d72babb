// The build's archive tool.
//   vell_wad_pack keygen <private.pem> <public.der>
//     makes an RSA 2048 key pair, unless the private key exists already (then only the
//     public half is written again).
//   vell_wad_pack pack <private.pem> <out.wad> <path>=<file>...
//     packs each file under its archive path as one zstd frame and signs the table.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/wad/WadWriter.h"

namespace {

bool ReadFile(const std::string& path, std::vector<uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "vell_wad_pack: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace Vell::WadWriter;
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "keygen" && argc == 4) {
    Key key = ReadPrivateKeyPem(argv[2]);
    if (!key) {
      key = GenerateKey();
      if (!key || !WritePrivateKeyPem(key.get(), argv[2])) return Fail("cannot make the key pair");
    }
    const std::vector<uint8_t> der = PublicKeyDer(key.get());
    if (der.empty() || !WriteFile(argv[3], der)) return Fail("cannot write the public key");
    return 0;
  }
  if (command == "pack" && argc >= 4) {
    Key key = ReadPrivateKeyPem(argv[2]);
    if (!key) return Fail(std::string("cannot read the private key ") + argv[2]);
    Archive archive;
    for (int i = 4; i < argc; ++i) {
      const char* equals = std::strchr(argv[i], '=');
      if (equals == nullptr) return Fail(std::string("expected <path>=<file>: ") + argv[i]);
      std::vector<uint8_t> bytes;
      if (!ReadFile(equals + 1, bytes)) return Fail(std::string("cannot read ") + (equals + 1));
      archive.Add(std::string(static_cast<const char*>(argv[i]), equals), std::move(bytes));
    }
    const std::vector<uint8_t> out = archive.Write(key.get());
    if (out.empty() || !WriteFile(argv[3], out)) return Fail("cannot write the archive");
    return 0;
  }
  return Fail("usage: keygen <private.pem> <public.der> | pack <private.pem> <out.wad> <path>=<file>...");
}
