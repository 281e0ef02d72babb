/* The floor of the launcher's start-up benchmark: a bare C program that does only what
 * the hand-over needs. It checks <component>.sig, a detached CMS signature, against one
 * trusted root with OpenSSL, then loads the component with dlopen and calls its Run.
 *
 *   bench_bare_loader <component> <root certificate (PEM)> [arguments for Run...]
 *
 * Exit code: Run's result, or 100 when the check or the load failed. */
#include <dlfcn.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  char signaturePath[4096];
  snprintf(signaturePath, sizeof(signaturePath), "%s.sig", argv[1]);
  BIO* signatureFile = BIO_new_file(signaturePath, "rb");
  BIO* content = BIO_new_file(argv[1], "rb");
  BIO* rootFile = BIO_new_file(argv[2], "r");
  if (signatureFile == NULL || content == NULL || rootFile == NULL) return 100;
  CMS_ContentInfo* signature = d2i_CMS_bio(signatureFile, NULL);
  X509* root = PEM_read_bio_X509(rootFile, NULL, NULL, NULL);
  X509_STORE* store = X509_STORE_new();
  if (signature == NULL || root == NULL || store == NULL || X509_STORE_add_cert(store, root) != 1) return 100;
  X509_STORE_set_purpose(store, X509_PURPOSE_ANY);
  if (CMS_verify(signature, NULL, store, content, NULL, CMS_BINARY) != 1) {
    fprintf(stderr, "bench_bare_loader: the signature does not verify\n");
    return 100;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) return 100;
  int32_t (*run)(int32_t, char**) = (int32_t(*)(int32_t, char**))dlsym(library, "Run");
  if (run == NULL) return 100;
  return run(argc - 3, argv + 3);
}
