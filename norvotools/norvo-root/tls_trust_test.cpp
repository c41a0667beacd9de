#include "norvotools/norvo-root/tls_trust.h"

#include <android-base/file.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "norvotools/norvo-root/curl_handles.h"
#include "tests/support/test_support.h"

namespace {

using test_support::ScratchDir;

// A DER SEQUENCE holding a SEQUENCE: the framing a certificate has (the TLS
// library judges the rest).
const std::string kDer("\x30\x05\x30\x03\x02\x01\x07", 7);
const std::string kOtherDer("\x30\x06\x30\x04\x02\x02\x01\x02", 8);

struct PemCase {
  const char* name;
  std::string text;
  bool ok;
};

class FirstPemCertificate : public testing::TestWithParam<PemCase> {};

TEST_P(FirstPemCertificate, TakesOnlyAWellFormedFirstBlock) {
  std::string der = "untouched";
  EXPECT_EQ(GetParam().ok, tls::first_pem_certificate(GetParam().text, &der));
  EXPECT_EQ(GetParam().ok ? kDer : std::string("untouched"), der);
}

const std::string kPem = tls::pem_certificate(kDer);

INSTANTIATE_TEST_SUITE_P(
    Texts, FirstPemCertificate,
    testing::Values(
        PemCase{"plain", kPem, true},
        // Platform CA files carry a dump of the certificate after the block.
        PemCase{"dump_after", kPem + "Certificate:\n    Data:\n        Version: 3 (0x2)\n", true},
        PemCase{"text_before", "Subject: x\n" + kPem, true},
        PemCase{"second_block_ignored", kPem + tls::pem_certificate(kOtherDer), true},
        PemCase{"crlf_lines",
                "-----BEGIN CERTIFICATE-----\r\nMAUwAwIBBw==\r\n"
                "-----END CERTIFICATE-----\r\n",
                true},
        PemCase{"no_end", "-----BEGIN CERTIFICATE-----\nMAUwAwIBBw==\n", false},
        PemCase{"not_base64",
                "-----BEGIN CERTIFICATE-----\nMAUw*wIBBw==\n"
                "-----END CERTIFICATE-----\n",
                false},
        PemCase{"padding_inside",
                "-----BEGIN CERTIFICATE-----\nMA==UwAwIBBw==\n"
                "-----END CERTIFICATE-----\n",
                false},
        PemCase{"short_group",
                "-----BEGIN CERTIFICATE-----\nMAUwAwIBBw=\n"
                "-----END CERTIFICATE-----\n",
                false},
        PemCase{"not_a_sequence",
                tls::pem_certificate(std::string("\x04\x03"
                                                 "abc",
                                                 5)),
                false},
        PemCase{"length_beyond_data",
                tls::pem_certificate(std::string("\x30\x09\x30\x03\x02\x01\x07", 7)), false},
        PemCase{"bytes_after_sequence", tls::pem_certificate(kDer + "junk"), false},
        PemCase{"private_key",
                "-----BEGIN PRIVATE KEY-----\nMAUwAwIBBw==\n"
                "-----END PRIVATE KEY-----\n",
                false},
        PemCase{"empty", "", false}),
    [](const testing::TestParamInfo<PemCase>& info) { return std::string(info.param.name); });

TEST(TlsTrust, PemLinesAreSixtyFourCharacters) {
  std::string der = std::string("\x30\x82\x01\x04\x30\x82\x01\x00", 8) + std::string(256, 'U');
  std::string pem = tls::pem_certificate(der);
  size_t start = pem.find('\n') + 1;
  EXPECT_EQ(64u, pem.find('\n', start) - start);
  std::string back;
  ASSERT_TRUE(tls::first_pem_certificate(pem, &back));
  EXPECT_EQ(der, back);
}

std::string BundleText(const tls::CaBundle& bundle) {
  std::string text;
  // A link into /proc, as libcurl opens it.
  EXPECT_TRUE(android::base::ReadFileToString(bundle.path(), &text, /*follow_symlinks=*/true));
  return text;
}

TEST(TlsTrust, StoreSkipsJunkLinksFoldersAndOversizedFiles) {
  ScratchDir outside;
  ScratchDir store;
  ASSERT_TRUE(
      android::base::WriteStringToFile(kPem + "Certificate:\n  dump\n", store / "1a2b3c4d.0"));
  ASSERT_TRUE(android::base::WriteStringToFile("not a certificate\n", store / "junk.0"));
  ASSERT_TRUE(android::base::WriteStringToFile(tls::pem_certificate(kOtherDer), outside / "c.pem"));
  ASSERT_EQ(0, symlink((outside / "c.pem").c_str(), (store / "link.0").c_str()));
  ASSERT_EQ(0, mkdir((store / "folder.0").c_str(), 0755));
  ASSERT_EQ(0, mkfifo((store / "fifo.0").c_str(), 0644));
  ASSERT_TRUE(
      android::base::WriteStringToFile(kPem + std::string(70 * 1024, 'x'), store / "big.0"));

  tls::CaBundle bundle;
  std::string detail;
  ASSERT_EQ(tls::StoreResult::kLoaded,
            tls::load_ca_store(store.path(), tls::CaStoreLimits(), &bundle, &detail))
      << detail;
  EXPECT_EQ(1u, bundle.certificates);
  EXPECT_EQ(5u, bundle.skipped);
  // Only the certificate itself, re-encoded: neither the dump nor the link's target.
  EXPECT_EQ(kPem, BundleText(bundle));
  // Sealed: the bundle libcurl reads cannot change under it.
  EXPECT_EQ(-1, write(bundle.fd.get(), "x", 1));
  EXPECT_NE(0, fcntl(bundle.fd.get(), F_GET_SEALS) & F_SEAL_WRITE);
  EXPECT_NE(0, fcntl(bundle.fd.get(), F_GETFD) & FD_CLOEXEC);
}

TEST(TlsTrust, StoreIsBoundedInCertificatesAndEntries) {
  ScratchDir store;
  for (int i = 0; i < 5; ++i) {
    std::string der = kDer;
    der[6] = static_cast<char>(i);
    ASSERT_TRUE(android::base::WriteStringToFile(tls::pem_certificate(der),
                                                 store / ("c" + std::to_string(i))));
  }
  tls::CaStoreLimits limits;
  limits.max_certificates = 2;
  tls::CaBundle bundle;
  std::string detail;
  ASSERT_EQ(tls::StoreResult::kLoaded, tls::load_ca_store(store.path(), limits, &bundle, &detail));
  EXPECT_EQ(2u, bundle.certificates);

  limits = tls::CaStoreLimits();
  limits.max_entries = 3;
  ASSERT_EQ(tls::StoreResult::kLoaded, tls::load_ca_store(store.path(), limits, &bundle, &detail));
  EXPECT_EQ(3u, bundle.certificates);

  limits = tls::CaStoreLimits();
  limits.max_bundle_bytes = kPem.size() * 4 - 1;
  ASSERT_EQ(tls::StoreResult::kLoaded, tls::load_ca_store(store.path(), limits, &bundle, &detail));
  EXPECT_EQ(3u, bundle.certificates);
}

TEST(TlsTrust, UnusableStoresAreRefused) {
  ScratchDir root;
  ASSERT_EQ(0, mkdir((root / "empty").c_str(), 0755));
  ASSERT_EQ(0, mkdir((root / "junk").c_str(), 0755));
  ASSERT_TRUE(android::base::WriteStringToFile("-----BEGIN CERTIFICATE-----\n", root / "junk/a"));
  ASSERT_EQ(0, mkdir((root / "real").c_str(), 0755));
  ASSERT_TRUE(android::base::WriteStringToFile(kPem, root / "real/a.0"));
  ASSERT_EQ(0, symlink((root / "real").c_str(), (root / "linked").c_str()));
  ASSERT_TRUE(android::base::WriteStringToFile(kPem, root / "file"));

  const std::pair<const char*, tls::StoreResult> cases[] = {
      {"missing", tls::StoreResult::kMissing},
      {"empty", tls::StoreResult::kEmpty},
      {"junk", tls::StoreResult::kEmpty},
      // The store folder itself is not followed through a link either.
      {"linked", tls::StoreResult::kUnreadable},
      {"file", tls::StoreResult::kUnreadable},
  };
  for (const auto& [name, expected] : cases) {
    tls::CaBundle bundle;
    std::string detail;
    EXPECT_EQ(expected, tls::load_ca_store(root / name, tls::CaStoreLimits(), &bundle, &detail))
        << name;
    EXPECT_FALSE(detail.empty()) << name;
    EXPECT_LT(bundle.fd.get(), 0) << name;
  }
}

TEST(TlsTrust, ResolveEntryPinsTheNameAndPort) {
  EXPECT_EQ("zelas.norvo.test:443:10.0.0.7",
            tls::resolve_entry("zelas.norvo.test", "10.0.0.7", 443));
  EXPECT_EQ("m.test:8443:10.0.0.7", tls::resolve_entry("m.test:8443", "10.0.0.7", 443));
  // A colon without a number is no port.
  EXPECT_EQ("m.test::443:1.2.3.4", tls::resolve_entry("m.test:", "1.2.3.4", 443));
}

TEST(TlsTrust, HttpsNeedsTheStoreHttpDoesNot) {
  CurlEasy handle = NewTransfer();
  ASSERT_NE(nullptr, handle);
  EXPECT_EQ(CURLE_OK, tls::prepare_transfer(handle.get(), "http://", "update.norvo.test"));
  if (!tls::verification_enabled()) GTEST_SKIP() << "a development build without verification";
  if (access(tls::kCaStoreDir, F_OK) == 0) GTEST_SKIP() << "this host has a handset CA store";
  EXPECT_EQ(CURLE_SSL_CACERT_BADFILE,
            tls::prepare_transfer(handle.get(), "https://", "update.norvo.test"));
  EXPECT_EQ(CURLE_SSL_CACERT_BADFILE,
            tls::prepare_transfer(handle.get(), "HTTPS://", "update.norvo.test"));
}

TEST(PeerKeys, EveryCertificateOfTheChainNeedsAStrongEnoughKey) {
  using tls::KeyKind;
  using tls::PeerKey;
  const PeerKey rsa2048{KeyKind::kRsa, 2048, "RSA"}, rsa4096{KeyKind::kRsa, 4096, "RSA"};
  const PeerKey p256{KeyKind::kEc, 256, "EC/ECDSA"}, p384{KeyKind::kEc, 384, "EC/ECDSA"};
  const PeerKey ed25519{KeyKind::kEdwards, 256, "EdDSA (Ed25519)"};
  std::string why;
  for (const auto& chain : std::vector<std::vector<PeerKey>>{
           {rsa2048}, {p256, rsa4096}, {p384, p256, rsa2048}, {ed25519, p256}}) {
    EXPECT_TRUE(tls::chain_keys_strong_enough(chain, &why)) << why;
  }
  struct Weak {
    std::vector<PeerKey> chain;
    const char* why;
  } weak[] = {
      {{{KeyKind::kRsa, 1024, "RSA"}},
       "certificate 0 of the chain (the server's) has a 1024-bit RSA key; only RSA keys of at "
       "least 2048 bits are accepted"},
      {{p256, {KeyKind::kRsa, 2047, "RSA-PSS"}, rsa2048},
       "certificate 1 of the chain has a 2047-bit RSA key; only RSA keys of at least 2048 bits "
       "are accepted"},
      {{rsa2048, {KeyKind::kEc, 224, "EC/ECDSA"}},
       "certificate 1 of the chain has a 224-bit EC key; only EC keys of at least 256 bits are "
       "accepted"},
      {{{KeyKind::kOther, 3072, "DSA"}},
       "certificate 0 of the chain (the server's) has a DSA key; only RSA, EC or Edwards keys "
       "are accepted"},
      {{}, "the peer sent no certificate"},
  };
  for (const Weak& w : weak) {
    EXPECT_FALSE(tls::chain_keys_strong_enough(w.chain, &why));
    EXPECT_EQ(w.why, why);
  }
}

TEST(PeerKeys, ASessionTheReaderDoesNotKnowIsRefused) {
  // Fails closed: a session of another TLS library, or none, is never taken for
  // a chain without weak keys.
  std::vector<tls::PeerKey> keys{{tls::KeyKind::kRsa, 4096, "RSA"}};
  std::string why;
  int dummy = 0;
  curl_tlssessioninfo other{CURLSSLBACKEND_OPENSSL, &dummy};
  EXPECT_FALSE(tls::read_peer_keys(other, &keys, &why));
  EXPECT_TRUE(keys.empty());
  EXPECT_NE(std::string::npos, why.find("TLS backend 1")) << why;
  curl_tlssessioninfo none{CURLSSLBACKEND_GNUTLS, nullptr};
  EXPECT_FALSE(tls::read_peer_keys(none, &keys, &why));
}

}  // namespace
