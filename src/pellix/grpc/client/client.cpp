/*
 * Builds gRPC channels by turning the mode into credentials and adding the reconnect timing. With
 * a CA file, New reads the PEM text and passes it through PemCertificates, so gRPC receives
 * certificates alone and a file without one fails here rather than at the first handshake.
 */
#include "pellix/grpc/client/client.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "pellix/fileio/fileio.h"

namespace pellix::grpc::client {
namespace {

// The certificates of a PEM text, re-encoded; empty when it holds none.
std::string PemCertificates(const std::string& pem) {
  // This BIO reads the caller's bytes in place, so pem has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (!in || !out) return {};
  while (true) {
    // Skips blocks that are not certificates; stops at the end of the text.
    X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    PEM_write_bio_X509(out.get(), cert);
    X509_free(cert);
  }
  // The loop ends on a failed read, which leaves an entry in the thread's OpenSSL error queue;
  // cleared, it cannot be mistaken for the failure of a later call.
  ERR_clear_error();
  char* data = nullptr;
  // data points into memory owned by out, so the text is copied before out is freed.
  long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, size > 0 ? static_cast<std::size_t>(size) : 0);
}

}  // namespace

Result<std::shared_ptr<::grpc::Channel>> New(std::string_view address, int mode, const std::string& ca_certificate_file) {
  std::shared_ptr<::grpc::ChannelCredentials> credentials;
  switch (mode) {
    case kPlaintext:
      credentials = ::grpc::InsecureChannelCredentials();
      break;
    case kTLS:
      credentials = ::grpc::SslCredentials(::grpc::SslCredentialsOptions{});
      break;
    case kTLSWithCAFile: {
      auto pem = pellix::fileio::ReadFile(ca_certificate_file, 16 << 20);
      if (!pem) return Fail(Wrap(std::move(pem).error(), "failed to load CA certificate"));
      std::string roots = PemCertificates(*pem);
      if (roots.empty()) return Failf("failed to add CA certificate to certificate pool");
      ::grpc::SslCredentialsOptions options;
      options.pem_root_certs = std::move(roots);
      credentials = ::grpc::SslCredentials(options);
      break;
    }
    default:
      return Fail(kNoTransportSecurity);
  }

  ::grpc::ChannelArguments args;
  // Before jitter the waits run about 1, 1.6, 2.6, 4.1 and 6.6 seconds, then stay at 10.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 10000);
  // No connection is awaited, so an unreachable address shows up in the first call, not here.
  return ::grpc::CreateCustomChannel(std::string(address), credentials, args);
}

}  // namespace pellix::grpc::client
