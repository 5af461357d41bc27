// The run's certificate and key: exact certificate content, key document, fingerprint, write-once sharing.
#include "connectivity/identity.hpp"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/sha256.hpp"

namespace {

using zelk::connectivity::desktop_identity;
using zelk::connectivity::generate_desktop_identity;
using zelk::connectivity::identity_common_name;
using zelk::connectivity::identity_host_name;
using zelk::connectivity::load_desktop_identity;

// Length of the whole key document. The prefix checked below, 30 81 87, announces 0x87 = 135
// content bytes after its own 3, and 135 + 3 = 138.
constexpr std::size_t pkcs8_size = 138;

struct x509_free {
  void operator()(X509* p) const { X509_free(p); }
};
struct pkey_free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using x509_ptr = std::unique_ptr<X509, x509_free>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;

// d2i_X509 moves p past what it parsed, so p must end at the string's end. A parse failure gives a
// null pointer, which callers must assert on before use.
x509_ptr parse_cert(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  x509_ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  EXPECT_EQ(p, reinterpret_cast<const unsigned char*>(der.data() + der.size())) << "trailing bytes after the certificate";
  return cert;
}

pkey_ptr parse_pkcs8(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return nullptr;
  // EVP_PKCS82PKEY builds a new key and leaves info with the caller, hence the separate free on
  // the next line.
  pkey_ptr key(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  return key;
}

// Gives the encoded public point. For P-256 in uncompressed form that is 1 + 32 + 32 = 65 bytes,
// well within the 128-byte buffer; callers assert on the size.
std::string public_point(EVP_PKEY* key) {
  std::array<unsigned char, 128> buf{};
  std::size_t len = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buf.data(), buf.size(), &len), 1);
  return std::string(reinterpret_cast<const char*>(buf.data()), len);
}

// Takes the length from the ASN.1 object, since its data need not end in a zero byte.
std::string asn1_text(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
}

// The result wraps a reference to the stored identity, so what is returned here does not depend on
// the local r.
const desktop_identity& loaded() {
  auto r = load_desktop_identity();
  if (!r) ADD_FAILURE() << r.error_text();
  return r->get();
}

TEST(DesktopIdentity, CertificateHasExactlyTheFixedContent) {
  const desktop_identity& id = loaded();
  x509_ptr cert = parse_cert(id.cert_der);
  ASSERT_TRUE(cert);

  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);

  const X509_NAME* subject = X509_get_subject_name(cert.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  const X509_NAME_ENTRY* cn = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(cn)), NID_commonName);
  EXPECT_EQ(asn1_text(X509_NAME_ENTRY_get_data(cn)), identity_common_name);
  // Issuer equal to subject is what a self-signed certificate carries; the signature check that
  // follows proves the signing key as well.
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert.get()), subject), 0);

  // Self-signed by its own key.
  EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 1);

  // Exact validity and the DER time forms: UTCTime before 2050, GeneralizedTime after.
  const ASN1_TIME* nb = X509_get0_notBefore(cert.get());
  const ASN1_TIME* na = X509_get0_notAfter(cert.get());
  EXPECT_EQ(ASN1_STRING_type(nb), V_ASN1_UTCTIME);
  // UTCTime has a two-digit year, and values from 50 up belong to the 1900s, so 75 means 1975.
  EXPECT_EQ(asn1_text(nb), "750101000000Z");
  EXPECT_EQ(ASN1_STRING_type(na), V_ASN1_GENERALIZEDTIME);
  EXPECT_EQ(asn1_text(na), "40960101000000Z");

  // The only extension: one non-critical DNS subject alternative name.
  ASSERT_EQ(X509_get_ext_count(cert.get()), 1);
  X509_EXTENSION* ext = X509_get_ext(cert.get(), 0);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), NID_subject_alt_name);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 0);
  // This returns a decoded copy owned by the caller, so it needs GENERAL_NAMES_free at the end.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
  EXPECT_EQ(name->type, GEN_DNS);
  // The name's value is a union, and dNSName may be read just for GEN_DNS. The EXPECT above does
  // not stop the test, so the type is tested again.
  if (name->type == GEN_DNS) {
    EXPECT_EQ(asn1_text(name->d.dNSName), identity_host_name);
  }
  GENERAL_NAMES_free(names);
}

// Recomputes the serial from the certificate's own key: SHA-256 over the 65-byte point, top bit
// cleared, first 20 bytes read as a big-endian number.
TEST(DesktopIdentity, SerialIsTruncatedDigestOfPublicPoint) {
  const desktop_identity& id = loaded();
  x509_ptr cert = parse_cert(id.cert_der);
  ASSERT_TRUE(cert);
  const std::string point = public_point(X509_get0_pubkey(cert.get()));
  ASSERT_EQ(point.size(), 65u);
  ASSERT_EQ(static_cast<unsigned char>(point[0]), 0x04);

  zelk::platform::sha256_digest d = zelk::platform::sha256_bytes(point);
  // A set top bit would make DER add a zero byte to keep the number positive, giving 21 content
  // bytes. Clearing it turns 0xb3 into 0x33, for example.
  d[0] &= 0x7f;
  BIGNUM* expected = BN_bin2bn(d.data(), 20, nullptr);
  BIGNUM* actual = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  ASSERT_NE(expected, nullptr);
  ASSERT_NE(actual, nullptr);
  EXPECT_EQ(BN_cmp(expected, actual), 0);
  EXPECT_FALSE(BN_is_negative(actual));
  BN_free(expected);
  BN_free(actual);

  // Minimal positive DER INTEGER: at most 20 content bytes, no sign byte needed.
  unsigned char* der = nullptr;
  const int len = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert.get()), &der);
  ASSERT_GT(len, 2);
  EXPECT_EQ(der[0], 0x02);
  // The length may be below 20: DER drops a leading zero byte when the next byte's top bit is
  // clear.
  EXPECT_LE(der[1], 20);
  EXPECT_EQ(der[2] & 0x80, 0);
  OPENSSL_free(der);
}

TEST(DesktopIdentity, KeyIsPkcs8P256WithTheCertificatesPublicPoint) {
  const desktop_identity& id = loaded();
  ASSERT_EQ(id.key_der.size(), pkcs8_size);
  // PKCS#8 v1: SEQUENCE { INTEGER 0, ... }.
  EXPECT_EQ(id.key_der.substr(0, 6), std::string("\x30\x81\x87\x02\x01\x00", 6));

  pkey_ptr key = parse_pkcs8(id.key_der);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_EC);
  std::array<char, 64> group{};
  ASSERT_EQ(EVP_PKEY_get_group_name(key.get(), group.data(), group.size(), nullptr), 1);
  EXPECT_STREQ(group.data(), "prime256v1");

  x509_ptr cert = parse_cert(id.cert_der);
  ASSERT_TRUE(cert);
  // EVP_PKEY_eq answers negative values for errors as well as 0 for different keys, so the result
  // is compared with 1.
  EXPECT_EQ(EVP_PKEY_eq(key.get(), X509_get0_pubkey(cert.get())), 1);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);

  // The optional public-key field is present: the uncompressed point sits at the document's end.
  const std::string point = public_point(X509_get0_pubkey(cert.get()));
  ASSERT_EQ(point.size(), 65u);
  // The last 65 of 138 bytes, from offset 73 on.
  EXPECT_EQ(id.key_der.substr(id.key_der.size() - point.size()), point);
}

TEST(DesktopIdentity, FingerprintIsLowerHexSha256OfCertificate) {
  const desktop_identity& id = loaded();
  ASSERT_EQ(id.fingerprint.size(), 64u);
  EXPECT_EQ(id.fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id.fingerprint, zelk::platform::sha256_hex(id.cert_der));

  x509_ptr cert = parse_cert(id.cert_der);
  ASSERT_TRUE(cert);
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  // Hashes the parsed certificate through OpenSSL, a second route to the fingerprint beside
  // sha256_hex over the stored bytes.
  ASSERT_EQ(X509_digest(cert.get(), EVP_sha256(), digest.data(), &len), 1);
  EXPECT_EQ(id.fingerprint, zelk::platform::to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), len)));
}

TEST(DesktopIdentity, LaterLoadsAnswerTheStoredIdentity) {
  auto first = load_desktop_identity();
  auto second = load_desktop_identity();
  ASSERT_TRUE(first && second);
  // Equal addresses, not just equal content, show that both loads answer one stored object.
  EXPECT_EQ(&first->get(), &second->get());
  EXPECT_EQ(first->get().fingerprint, second->get().fingerprint);
}

TEST(DesktopIdentity, EveryGenerationMakesANewKeyAndCertificate) {
  auto a = generate_desktop_identity();
  auto b = generate_desktop_identity();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->fingerprint, b->fingerprint);
  EXPECT_NE(a->key_der, b->key_der);
  EXPECT_NE(a->fingerprint, loaded().fingerprint);  // a generation is never stored
}

// Runs in a fresh process so the cell is surely empty: all first callers racing must agree.
void race_first_loads() {
  constexpr int callers = 8;
  std::vector<const desktop_identity*> seen(callers, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i)
    threads.emplace_back([&seen, i] {
      auto r = load_desktop_identity();
      // Each thread writes just its own element and the vector never grows, so no lock is needed;
      // the joins make the writes visible to the loop below.
      if (r) seen[i] = &r->get();
    });
  for (auto& t : threads) t.join();
  // The loop starts with seen[0] itself, so a null there exits with 1 before a later turn could
  // dereference it.
  for (const desktop_identity* p : seen)
    if (p == nullptr || p != seen[0] || p->fingerprint != seen[0]->fingerprint) std::exit(1);
  std::exit(0);
}

TEST(DesktopIdentityDeathTest, ConcurrentFirstLoadsAnswerOneIdentity) {
  // The threadsafe style runs the test program anew for the child instead of continuing from a
  // fork. A plain fork would inherit an identity already loaded in the parent, and there would be
  // no first load to race for.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(race_first_loads(), testing::ExitedWithCode(0), "");
}

}  // namespace
