// A release server for the update tests: the web API stand-in speaking HTTPS on loopback with a
// test CA, serving an executable and its detached signature made with a key of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "test_ca.h"
#include "webapi.h"

namespace dovranel::testutil {

class ReleaseServer {
 public:
  static constexpr std::string_view kPath = "/binaries/linux/dovranel";
  using SecretKey = std::array<unsigned char, crypto_sign_SECRETKEYBYTES>;
  using PublicKey = std::array<unsigned char, crypto_sign_PUBLICKEYBYTES>;

  ReleaseServer() { make_key(public_key_, secret_key_); }

  // "https://localhost:<port>", and the download address below it.
  std::string origin() const { return "https://localhost:" + std::to_string(web_.port()); }
  std::string url() const { return origin() + std::string(kPath); }
  std::string ca_file() const { return ca_.ca_file(); }
  const PublicKey& public_key() const { return public_key_; }
  std::string public_key_hex() const {
    std::array<char, 2 * crypto_sign_PUBLICKEYBYTES + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), public_key_.data(), public_key_.size());
    return hex.data();
  }

  // The detached signature of `content` by this server's key, or by `key`.
  std::string sign(std::string_view content) const { return sign_with(secret_key_, content); }
  static std::string sign_with(const SecretKey& key, std::string_view content) {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                         key.data());
    return sig;
  }
  static void make_key(PublicKey& pk, SecretKey& sk) {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk.data(), sk.data());
  }

  // Serves `content` at the download address and its signature beside it.
  void publish(const std::string& content) {
    set_answer(kPath, {200, content, {}});
    set_answer(std::string(kPath) + ".sig", {200, sign(content), {}});
  }
  void set_answer(std::string_view target, testbed::WebApiStandIn::Answer answer) {
    web_.set_answer(std::string(target), std::move(answer));
  }
  void remove_answer(std::string_view target) { web_.remove_answer(std::string(target)); }
  std::vector<testbed::WebApiStandIn::Record> records() const { return web_.records(); }

 private:
  TestCa ca_;
  TestCa::Issued issued_ = ca_.issue("releases", "localhost");
  testbed::WebApiStandIn web_{"/", testbed::WebApiStandIn::Tls{issued_.cert_file, issued_.key_file}};
  PublicKey public_key_{};
  SecretKey secret_key_{};
};

}  // namespace dovranel::testutil
