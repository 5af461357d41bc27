// Makes the run's self-signed certificate and key with OpenSSL and keeps the first one made.
#include "connectivity/identity.hpp"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstddef>
#include <memory>

#include "platform/sha256.hpp"
#include "runtime/write_once.hpp"

namespace zelk::connectivity {

namespace {

// RFC 5280 needs UTCTime before 2050 and GeneralizedTime from then on; OpenSSL picks the form.
constexpr const char* not_before_text = "19750101000000Z";
// With both ends fixed, the validity never depends on this desktop's clock. The 1975 start is
// stored as UTCTime and this 2096 end as GeneralizedTime.
constexpr const char* not_after_text = "40960101000000Z";
// One tag byte, then the 32-byte X and the 32-byte Y of a P-256 point: 1 + 32 + 32 = 65.
constexpr std::size_t uncompressed_point_size = 65;
constexpr unsigned char uncompressed_point_tag = 0x04;
constexpr std::size_t serial_size = 20;
constexpr unsigned char serial_top_bit_mask = 0x7f;  // keeps the DER INTEGER positive
constexpr std::size_t openssl_error_text_size = 256;

// Deleters like this one pair each OpenSSL type with its own free function, so every early return
// below releases what was made so far.
struct pkey_free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct x509_free {
  void operator()(X509* p) const { X509_free(p); }
};
struct bn_free {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct encoder_free {
  void operator()(OSSL_ENCODER_CTX* p) const { OSSL_ENCODER_CTX_free(p); }
};
struct general_names_free {
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
// For buffers that OpenSSL allocates for its encoded output; they must go back through
// OPENSSL_free, not delete or free.
struct openssl_bytes_free {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};

// The generator's own reason when it queued one, else which step failed.
error generator_error(const char* step) {
  const unsigned long code = ERR_get_error();
  // Drops the later entries of the same failure, so they can't be reported as the reason of the
  // next one.
  ERR_clear_error();
  std::string text = "could not ";
  text += step;
  if (code != 0) {
    std::array<char, openssl_error_text_size> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    text += ": ";
    text += buf.data();
  }
  return fail(std::move(text));
}

result<std::string> encode_private_key(EVP_PKEY* key) {
  std::unique_ptr<OSSL_ENCODER_CTX, encoder_free> enc(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo", nullptr));
  // A context can be created even when no encoder fits the key, format and structure, so the count
  // is checked as well as the pointer.
  if (!enc || OSSL_ENCODER_CTX_get_num_encoders(enc.get()) == 0) return generator_error("set up the PKCS#8 encoder");
  // A null pointer asks OSSL_ENCODER_to_data to allocate the buffer itself; ownership then passes
  // to the unique_ptr below.
  unsigned char* data = nullptr;
  std::size_t len = 0;
  if (OSSL_ENCODER_to_data(enc.get(), &data, &len) != 1) return generator_error("encode the private key");
  std::unique_ptr<unsigned char, openssl_bytes_free> owned(data);
  // DER is binary and may contain zero bytes, so the string is built from pointer and length.
  return std::string(reinterpret_cast<const char*>(data), len);
}

result<std::string> uncompressed_public_point(EVP_PKEY* key) {
  std::array<unsigned char, uncompressed_point_size> point{};
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(), &len) !=
      1)
    return generator_error("read the public key");
  // The read can succeed with another point form, such as a 33-byte compressed one, so both length
  // and tag are checked. The error queue may be empty here, and then only the step is reported.
  if (len != point.size() || point[0] != uncompressed_point_tag) return generator_error("read the public key point");
  return std::string(reinterpret_cast<const char*>(point.data()), len);
}

// The serial is the first 20 bytes of the SHA-256 of the public point, so it follows from the key
// and needs no counter or further random bytes.
result<void> set_serial(X509* cert, std::string_view public_point) {
  platform::sha256_digest digest = platform::sha256_bytes(public_point);
  // A first byte of 0xc3 becomes 0x43. Left as 0xc3, it would need a leading zero byte in DER,
  // making 21 bytes where RFC 5280 allows at most 20.
  digest[0] &= serial_top_bit_mask;
  std::unique_ptr<BIGNUM, bn_free> bn(BN_bin2bn(digest.data(), serial_size, nullptr));
  // The conversion writes into the certificate's own serial field, so there is no separate integer
  // to attach or free.
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) == nullptr)
    return generator_error("set the serial number");
  return {};
}

// Ownership moves in steps: dns into name, then name into names. Each failure path frees just what
// has not been handed over yet.
result<void> set_subject_alt_name(X509* cert) {
  std::unique_ptr<GENERAL_NAMES, general_names_free> names(GENERAL_NAMES_new());
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
  if (!names || name == nullptr || dns == nullptr ||
      ASN1_STRING_set(dns, identity_host_name.data(), static_cast<int>(identity_host_name.size())) != 1) {
    // Nothing is linked at this point, so name and dns are freed separately; both free functions
    // accept null.
    GENERAL_NAME_free(name);
    ASN1_IA5STRING_free(dns);
    return generator_error("build the subject alternative name");
  }
  // From here name owns dns, and freeing name frees both.
  GENERAL_NAME_set0_value(name, GEN_DNS, dns);
  // A successful push gives name to the stack, which the unique_ptr frees with its contents. After
  // a failed push name still belongs to this function.
  if (sk_GENERAL_NAME_push(names.get(), name) <= 0) {
    GENERAL_NAME_free(name);
    return generator_error("build the subject alternative name");
  }
  // Added directly rather than through a config context, so no key identifiers come along.
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return generator_error("add the subject alternative name");
  return {};
}

// Fills every signed field first and signs last, because the signature covers the encoded
// contents; a field changed after X509_sign would no longer match it.
result<void> fill_certificate(X509* cert, EVP_PKEY* key, std::string_view public_point) {
  // Extensions exist only in version 3, and the subject alternative name is one.
  if (X509_set_version(cert, X509_VERSION_3) != 1) return generator_error("set the certificate version");
  if (auto r = set_serial(cert, public_point); !r) return r.take_error();
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert), not_before_text) != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert), not_after_text) != 1)
    return generator_error("set the validity");
  // This points into the certificate, so the entry added below changes the subject in place. The
  // issuer is then copied from it, which must come after the entry for the two names to be equal.
  X509_NAME* subject = X509_get_subject_name(cert);
  if (X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(identity_common_name.data()),
                                 static_cast<int>(identity_common_name.size()), -1, 0) != 1 ||
      X509_set_issuer_name(cert, subject) != 1)
    return generator_error("set the certificate names");
  if (X509_set_pubkey(cert, key) != 1) return generator_error("set the public key");
  if (auto r = set_subject_alt_name(cert); !r) return r.take_error();
  // X509_sign answers the signature's size, not 1, so success is any positive value.
  if (X509_sign(cert, key, EVP_sha256()) <= 0) return generator_error("sign the certificate");
  return {};
}

result<std::string> certificate_der(X509* cert) {
  // Null makes i2d_X509 allocate the buffer; a negative length reports failure.
  unsigned char* data = nullptr;
  const int len = i2d_X509(cert, &data);
  if (len <= 0) return generator_error("encode the certificate");
  std::unique_ptr<unsigned char, openssl_bytes_free> owned(data);
  return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
}

// The function-local static is constructed on the first call, even with several threads calling at
// once, and the same cell is answered from then on.
write_once<desktop_identity>& stored_identity() {
  static write_once<desktop_identity> cell;
  return cell;
}

}  // namespace

result<desktop_identity> generate_desktop_identity() {
  ERR_clear_error();  // the error queue is per thread; start from a clean one so reasons are ours
  std::unique_ptr<EVP_PKEY, pkey_free> key(EVP_EC_gen("P-256"));
  if (!key) return generator_error("generate the P-256 key pair");

  auto key_der = encode_private_key(key.get());
  if (!key_der) return key_der.take_error();
  // The point is needed before the certificate is filled, since the serial number is derived from
  // it.
  auto point = uncompressed_public_point(key.get());
  if (!point) return point.take_error();

  std::unique_ptr<X509, x509_free> cert(X509_new());
  if (!cert) return generator_error("allocate the certificate");
  if (auto r = fill_certificate(cert.get(), key.get(), *point); !r) return r.take_error();
  auto cert_der = certificate_der(cert.get());
  if (!cert_der) return cert_der.take_error();

  desktop_identity identity;
  // Hashed before the next line moves cert_der away; the fingerprint must cover exactly the DER
  // bytes that are served.
  identity.fingerprint = platform::sha256_hex(*cert_der);
  identity.cert_der = std::move(*cert_der);
  identity.key_der = std::move(*key_der);
  return identity;
}

result<std::reference_wrapper<const desktop_identity>> load_desktop_identity() {
  auto& cell = stored_identity();
  // Once an identity is stored, later calls return here and generate nothing.
  if (const desktop_identity* stored = cell.get()) return std::cref(*stored);
  auto made = generate_desktop_identity();
  if (!made) return made.take_error();
  // A concurrent first caller may have stored its own already; offer() then answers that one.
  return std::cref(cell.offer(std::move(*made)));
}

}  // namespace zelk::connectivity
