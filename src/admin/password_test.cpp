/*
 * Checks the password verification against real argon2 strings: some hashed on the spot with the
 * lowest costs, one fixed string with realistic costs, and a set of broken ones, mostly cut or
 * altered from a valid hash. The broken ones are tried with the password that fits the intact
 * hash, so only the damage can cause the refusal.
 */
#include "src/admin/password.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <string>

namespace zv::admin {
namespace {

// Small costs keep the suite quick; the check reads whatever costs the string names.
std::string phc_for(std::string_view password, argon2_type type, std::uint32_t version = ARGON2_VERSION_13) {
  const std::string salt = "0123456789abcdef";
  // Ample room: 27 characters of parameters, 22 for the salt, a dollar sign and 43 for the 32-byte
  // output make 93, plus the final NUL.
  char encoded[256];
  const int rc = argon2_hash(/*t_cost=*/1, /*m_cost=*/8, /*parallelism=*/1, password.data(), password.size(),
                             salt.data(), salt.size(), nullptr, 32, encoded, sizeof encoded, type, version);
  EXPECT_EQ(rc, ARGON2_OK) << argon2_error_message(rc);
  return encoded;
}

TEST(AdminPasswordTest, AcceptsTheRightPasswordInEveryVariantAndVersion) {
  for (argon2_type type : {Argon2_id, Argon2_i, Argon2_d}) {
    for (std::uint32_t version : {ARGON2_VERSION_13, ARGON2_VERSION_10}) {
      const std::string phc = phc_for("correct horse", type, version);
      SCOPED_TRACE(phc);
      EXPECT_TRUE(verify_admin_password(phc, "correct horse"));
      // Near misses: a change of case, a trailing space and an empty password must fail, so
      // nothing is trimmed or folded before hashing.
      EXPECT_FALSE(verify_admin_password(phc, "correct horsE"));
      EXPECT_FALSE(verify_admin_password(phc, "correct horse "));
      EXPECT_FALSE(verify_admin_password(phc, ""));
    }
  }
}

// The tool takes the memory as a power of two: -m 16 is 2^16 = 65536 KiB, the m=65536 in the
// string.
TEST(AdminPasswordTest, ReadsTheStringTheArgon2ToolWritesForTheLocalRun) {
  // printf 'pw-local-123' | argon2 <salt> -id -t 3 -m 16 -p 1 -e
  const std::string phc =
      "$argon2id$v=19$m=65536,t=3,p=1$OTlmNGNhMGNkMDQyMTJhNTZhOWJiOTI1YzgwYjlhMTE$"
      "mE2c+ufJyacg0GyBm5ntC5OwJiNnBeNTtOhx2BnL2KM";
  EXPECT_TRUE(verify_admin_password(phc, "pw-local-123"));
  EXPECT_FALSE(verify_admin_password(phc, "pw-local-124"));
}

TEST(AdminPasswordTest, CountsEveryUnusableHashAsAWrongPassword) {
  const std::string good = phc_for("hunter22", Argon2_id);
  const auto last_dollar = good.rfind('$');
  std::string flipped = good;
  // Picks a letter that differs from the present one, so the output changes whatever the hash
  // ended in.
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  std::string relabelled = good;
  // Replaces the 9 characters of "$argon2id" and keeps the rest, so the output no longer belongs
  // to the variant named.
  relabelled.replace(0, 9, "$argon2d");

  const std::string cases[] = {
      "",
      "unset",
      "hunter22",
      good.substr(0, last_dollar),                         // no output
      good.substr(0, good.rfind('$', last_dollar - 1)),    // no salt and no output
      flipped,                                             // another output
      relabelled,                                          // another variant's name
      "$argon2id$v=19$m=1,t=1,p=1$MDEyMzQ1Njc4OWFiY2RlZg$" + good.substr(last_dollar + 1),  // memory argon2 refuses
      "$argon2id$v=19$m=8,t=0,p=1$MDEyMzQ1Njc4OWFiY2RlZg$" + good.substr(last_dollar + 1),  // no iterations
      "$argon2id$v=19$m=8,t=1,p=1$c2FsdA$" + good.substr(last_dollar + 1),                 // salt too short
      "$scrypt$ln=4,r=8,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo",
      good + "$extra",
      std::string(good).insert(4, std::string(1, '\0')),
  };
  for (const auto& phc : cases) {
    SCOPED_TRACE(phc);
    EXPECT_FALSE(verify_admin_password(phc, "hunter22"));
  }
}

}  // namespace
}  // namespace zv::admin
