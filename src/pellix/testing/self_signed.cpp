/*
 * Builds an openssl command line, runs it to its end and turns an unsuccessful exit into an error
 * with its status and error text.
 */
#include "pellix/testing/self_signed.h"

#include "pellix/context.h"
#include "pellix/process/process.h"

namespace pellix::testing {

Status MakeSelfSignedCert(const std::string& key_path, const std::string& cert_path, const CertOptions& opts) {
  process::Command cmd{.name = "openssl",
                       .args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                "-days", "1", "-subj", "/CN=" + opts.cn, "-keyout", key_path, "-out", cert_path}};
  if (opts.loopback_ip) {
    // The last four arguments are -keyout, its path, -out and its path; inserting before them
    // keeps each option next to its value.
    cmd.args.insert(cmd.args.end() - 4, {"-addext", "subjectAltName=IP:127.0.0.1"});
  }
  PX_ASSIGN_OR_RETURN(auto done, process::Run(Context::Background(), cmd));
  if (!done.status.Success()) return Failf("make a self-signed certificate: {}: {}", done.status.String(), done.err);
  return Ok();
}

}  // namespace pellix::testing
