#pragma once
// Key material made at test time: an RSA pair in the PEM forms the verifier accepts, and
// keys of the kinds it must refuse.

#include <string>

namespace zv::auth::testing {

struct RsaTestKey {
  std::string private_pkcs8;   // "PRIVATE KEY"
  std::string public_spki;     // "PUBLIC KEY"
  std::string public_pkcs1;    // "RSA PUBLIC KEY"
  std::string certificate;     // "CERTIFICATE", self-signed over the same key
};

// A fresh 2048-bit pair; generation is slow-ish, so suites make one and share it.
RsaTestKey make_rsa_test_key();

// An EC P-256 public key as SubjectPublicKeyInfo.
std::string make_ec_public_spki();

}  // namespace zv::auth::testing
