#include "internal/api/files/files.h"

#include <sys/stat.h>

#include <array>
#include <charconv>
#include <cstring>
#include <memory>

#include <boost/uuid/detail/sha1.hpp>
#include <openssl/evp.h>

namespace tavix::api::files {

namespace {

// SHA-1 through the crypto library, whose code uses the processor's SHA instructions:
// the digest is fetched once, and each thread keeps its context.
void Sha1(const unsigned char* data, std::size_t n, unsigned char (&digest)[20]) {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  struct Ctx {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Ctx c;
  unsigned int len = 0;
  if (md != nullptr && c.ctx != nullptr && EVP_DigestInit_ex2(c.ctx, md, nullptr) == 1 &&
      EVP_DigestUpdate(c.ctx, data, n) == 1 && EVP_DigestFinal_ex(c.ctx, digest, &len) == 1 && len == 20) {
    return;
  }
  boost::uuids::detail::sha1 h;  // without the library's digest
  h.process_bytes(data, n);
  unsigned int words[5];
  h.get_digest(words);
  for (int i = 0; i < 5; ++i) {
    for (int b = 0; b < 4; ++b) digest[i * 4 + b] = static_cast<unsigned char>(words[i] >> (24 - 8 * b));
  }
}

}  // namespace

std::string FileSyncID(std::string_view drive_id, std::uint64_t inode) {
  std::string out;
  AppendFileSyncID(out, drive_id, inode);
  return out;
}

namespace {

// The sync ids made last on this thread, by drive and inode: a folder listed again and
// again (a client opening it) shows the same ones, and a digest costs far more than a
// look here. Direct-mapped: a slot holds the last id made for inodes of its index.
class SyncIDMemo {
 public:
  static constexpr std::size_t kMaxDrive = 48;
  // The kept text of the file's id, or null.
  const char* Find(std::string_view drive_id, std::uint64_t inode) const {
    const Slot& s = slots_[Index(inode)];
    if (!s.used || s.inode != inode || s.drive_len != drive_id.size() ||
        std::memcmp(s.drive, drive_id.data(), drive_id.size()) != 0) {
      return nullptr;
    }
    return s.text;
  }
  void Keep(std::string_view drive_id, std::uint64_t inode, const char (&text)[36]) {
    if (drive_id.size() > kMaxDrive) return;
    Slot& s = slots_[Index(inode)];
    s.used = true;
    s.inode = inode;
    s.drive_len = static_cast<std::uint8_t>(drive_id.size());
    std::memcpy(s.drive, drive_id.data(), drive_id.size());
    std::memcpy(s.text, text, sizeof text);
  }

 private:
  static constexpr std::size_t kSlots = 512;
  static std::size_t Index(std::uint64_t inode) { return static_cast<std::size_t>(inode % kSlots); }
  struct Slot {
    bool used = false;
    std::uint8_t drive_len = 0;
    std::uint64_t inode = 0;
    char drive[kMaxDrive];
    char text[36];
  };
  std::array<Slot, kSlots> slots_{};
};

}  // namespace

void AppendFileSyncID(std::string& out, std::string_view drive_id, std::uint64_t inode) {
  // Held on the heap: only threads that list pay for its 52 KiB (each thread's
  // thread-local block is set up whole when the thread starts).
  thread_local const auto held = std::make_unique<SyncIDMemo>();
  SyncIDMemo& memo = *held;
  if (const char* kept = memo.Find(drive_id, inode)) {
    out.append(kept, 36);
    return;
  }
  // A name-based (SHA-1, version 5) UUID of "<drive id>/<inode>" in the sync-id namespace.
  static constexpr unsigned char kNamespace[16] = {0xd0, 0x14, 0x14, 0x29, 0x44, 0xff, 0x48, 0x1c,
                                                   0xa6, 0x9f, 0x57, 0x01, 0x5f, 0x03, 0x23, 0xc8};
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char input[16 + 256 + 1 + 20];
  std::size_t n = 0;
  std::memcpy(input, kNamespace, sizeof kNamespace);
  n += sizeof kNamespace;
  std::string long_input;  // a drive id far longer than any uuid
  unsigned char* at = input;
  if (drive_id.size() > 256) {
    long_input.assign(reinterpret_cast<const char*>(kNamespace), sizeof kNamespace);
    long_input += drive_id;
    long_input += '/';
    long_input += std::to_string(inode);
    at = reinterpret_cast<unsigned char*>(long_input.data());
    n = long_input.size();
  } else {
    std::memcpy(input + n, drive_id.data(), drive_id.size());
    n += drive_id.size();
    input[n++] = '/';
    n = static_cast<std::size_t>(std::to_chars(reinterpret_cast<char*>(input + n),
                                               reinterpret_cast<char*>(input + sizeof input), inode).ptr -
                                 reinterpret_cast<char*>(input));
  }
  unsigned char digest[20];
  Sha1(at, n, digest);
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
  char text[36];
  char* p = text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
    *p++ = kHex[digest[i] >> 4];
    *p++ = kHex[digest[i] & 15];
  }
  out.append(text, sizeof text);
  memo.Keep(drive_id, inode, text);
}

}  // namespace tavix::api::files
