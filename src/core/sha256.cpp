/*
 * Computes SHA-256 with OpenSSL, of a buffer in one call or of a file block by block, and returns
 * it as 64 lowercase hex digits; a file and a buffer with the same bytes give the same text.
 */
#include "tarnis/sha256.hpp"

#include <memory>
#include <openssl/evp.h>
#include <stdexcept>

#include "tarnis/files.hpp"

namespace tarnis {

namespace {

std::string to_hex(const unsigned char* md, unsigned int len) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: 0x3a becomes "3a".
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 0xF]);
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr))
    throw std::runtime_error("SHA-256 digest failed");
  return to_hex(md, len);
}

std::string sha256_file_hex(const std::string& path) {
  // The pointer frees the context when reading the file throws midway as well.
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || !EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr)) throw std::runtime_error("SHA-256 digest failed");
  files::read_regular_blocks(path, [&](const char* block, size_t n) { EVP_DigestUpdate(ctx.get(), block, n); });
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_DigestFinal_ex(ctx.get(), md, &len)) throw std::runtime_error("SHA-256 digest failed");
  return to_hex(md, len);
}

}  // namespace tarnis
