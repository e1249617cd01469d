/*
 * Tests the minisign key, signature and Base64 functions. Key and signature texts are decoded and
 * checked byte by byte against the minisign layout, and signatures are verified twice: with
 * libsodium alone and with the library's own verify. Tampering and bytes outside the Base64
 * alphabet must be refused. Where the shell finds the minisign program, files are exchanged with
 * it in both directions. Each test makes fresh keys with generate_secret_key, so no key material
 * is written into the tests.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <cctype>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kestrilo/formats/minisign.hpp"
#include "support/scratch_files.hpp"

namespace ms = kestrilo::minisign;

namespace {

// A view over the string's own bytes with no copy; it stays valid only while the string lives, so
// each call site uses it within the same full expression or on a named string.
std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Splits on '\n' and drops the newline; a final newline adds no empty entry, so a four-line
// signature text ending in '\n' gives exactly four entries.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

using kestrilo::test::read_file;
using kestrilo::test::run_quietly;
using kestrilo::test::write_file;

// "command -v" exits with 0 when the shell finds the program; the result decides whether the
// interoperability test runs or is skipped.
bool have_minisign() { return run_quietly("command -v minisign") == 0; }

using MinisignFiles = kestrilo::test::ScratchFolderTest;

}  // namespace

TEST(MinisignKeys, PublicKeySettingIsTheTwoLineFileBase64Encoded) {
  const auto key = ms::generate_secret_key();
  const auto setting = ms::public_key_setting(key.public_key());
  // The file is 113 bytes: the 39-byte comment prefix, 16 hex digits and a newline, then 56 Base64
  // characters for the 42-byte key line and a newline. 113 bytes round up to 38 groups of three,
  // which gives 152 characters.
  EXPECT_EQ(setting.size(), 152u);

  const auto file = ms::base64_decode(setting);
  EXPECT_EQ(file, ms::public_key_file(key.public_key()));
  const auto parts = lines(file);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], "untrusted comment: minisign public key " + ms::key_id_hex(key.key_id));
  EXPECT_EQ(ms::key_id_hex(key.key_id).size(), 16u);

  const auto raw = ms::base64_decode(parts[1]);
  // The 42 bytes are the two-byte tag "Ed", the 8-byte key id and the 32-byte Ed25519 public key.
  ASSERT_EQ(raw.size(), 42u);
  EXPECT_EQ(raw.substr(0, 2), "Ed");
  EXPECT_EQ(0, std::memcmp(raw.data() + 2, key.key_id.data(), 8));

  // Every form reads back to the same key.
  for (const auto& text : {setting, file, parts[1]}) {
    // The Base64 setting, the two-line file and the bare key line must each parse to the same key
    // and id.
    const auto parsed = ms::parse_public_key(text);
    EXPECT_EQ(parsed.key, key.public_key().key);
    EXPECT_EQ(parsed.key_id, key.key_id);
  }
}

TEST(MinisignKeys, SecretKeyFileRoundTripsAndRejectsDamage) {
  const auto key = ms::generate_secret_key();
  const auto text = ms::secret_key_file(key);
  const auto parsed = ms::parse_secret_key(text);
  EXPECT_EQ(parsed.key, key.key);
  EXPECT_EQ(parsed.key_id, key.key_id);

  // Flips one bit of byte 100 of the decoded key data and re-encodes it under a valid comment
  // line. Only the damaged content, not the framing, can then cause the FormatError expected next.
  auto damaged = ms::base64_decode(lines(text)[1]);
  damaged[100] ^= 0x01;
  const auto damaged_text = "untrusted comment: x\n" + ms::base64_encode(bytes(damaged)) + "\n";
  EXPECT_THROW(ms::parse_secret_key(damaged_text), ms::FormatError);
  EXPECT_THROW(ms::parse_secret_key("untrusted comment: x\nnot base64!\n"), ms::FormatError);
}

// Checks a signature file with libsodium alone, by minisign's definition of the format.
TEST(MinisignSignatures, VerifyWithLibsodiumDirectly) {
  // libsodium must be initialised before the hash and verify calls below.
  ASSERT_GE(sodium_init(), 0);
  const auto key = ms::generate_secret_key();
  const std::string message = "package bytes \x00\x01\x02 and more";
  // The text that follows "trusted comment: " in the signature file; the global signature checked
  // at the end signs it.
  const std::string trusted = "timestamp:1700000000\tfile:Kestrilo_1.5.0_x64-setup.exe\thashed";
  const auto signature = ms::sign(key, bytes(message), trusted, "signature from test key");

  const auto parts = lines(signature);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0], "untrusted comment: signature from test key");
  EXPECT_EQ(parts[2], "trusted comment: " + trusted);

  const auto line = ms::base64_decode(parts[1]);
  // The 74 bytes are "ED", the 8-byte key id and the 64-byte Ed25519 signature, which starts at
  // offset 10.
  ASSERT_EQ(line.size(), 74u);
  EXPECT_EQ(line.substr(0, 2), "ED");  // prehashed
  EXPECT_EQ(0, std::memcmp(line.data() + 2, key.key_id.data(), 8));

  // In the prehashed form the signature covers the message's 64-byte BLAKE2b hash
  // (crypto_generichash with no key), not the message itself, so the check is made against that
  // hash.
  unsigned char hash[64];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size(), nullptr, 0);
  const auto pk = key.public_key().key;
  const auto* sig = reinterpret_cast<const unsigned char*>(line.data() + 10);
  EXPECT_EQ(0, crypto_sign_verify_detached(sig, hash, sizeof hash, pk.data()));

  // The global signature covers the 64 signature bytes followed by the trusted comment text; this
  // ties the trusted comment to this one signature.
  const auto global = ms::base64_decode(parts[3]);
  std::string covered(line.data() + 10, 64);
  covered += trusted;
  EXPECT_EQ(0, crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global.data()),
                                           reinterpret_cast<const unsigned char*>(covered.data()),
                                           covered.size(), pk.data()));
}

TEST(MinisignSignatures, OwnVerifyRefusesEveryTampering) {
  const auto key = ms::generate_secret_key();
  const auto other = ms::generate_secret_key();
  // A 100000-byte message; changing the single byte at 5000 must be enough to make verification
  // fail.
  const std::string message(100000, 'k');
  const auto signature = ms::sign(key, bytes(message), "trusted", "untrusted");
  EXPECT_TRUE(ms::verify(key.public_key(), bytes(message), signature));

  std::string altered = message;
  altered[5000] = 'x';
  EXPECT_FALSE(ms::verify(key.public_key(), bytes(altered), signature));
  EXPECT_FALSE(ms::verify(other.public_key(), bytes(message), signature));

  auto forged = signature;
  // The first match is on the trusted comment line, because the untrusted line reads "trusted
  // comment: untrusted" from its third byte. The 24 characters replaced are the whole "trusted
  // comment: trusted", with only the last letter changed.
  forged.replace(forged.find("trusted comment: trusted"), 24, "trusted comment: trustex");
  EXPECT_FALSE(ms::verify(key.public_key(), bytes(message), forged));
  // The untrusted comment is not covered.
  auto relabelled = signature;
  // Replaces the first line but not its newline, so the text still has four lines.
  relabelled.replace(0, signature.find('\n'), "untrusted comment: anything");
  EXPECT_TRUE(ms::verify(key.public_key(), bytes(message), relabelled));
  // An unparsable signature text gives false rather than an exception.
  EXPECT_FALSE(ms::verify(key.public_key(), bytes(message), "garbage"));
}

// One decoding case; when bytes is present, encoding it must also give back exactly text.
struct Base64Case {
  std::string text;
  std::optional<std::string> bytes;  // nothing: refused
};

TEST(MinisignBase64, DecodesTheStandardAlphabetExactlyAndRefusesEverythingElse) {
  const std::vector<Base64Case> cases = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AAAA", std::string(3, '\0')},
      // the length and the padding
      {"Q", std::nullopt},
      {"QQ", std::nullopt},
      {"QQ=", std::nullopt},
      {"QUI", std::nullopt},
      {"QQ===", std::nullopt},
      {"Q===", std::nullopt},
      {"====", std::nullopt},
      {"QQ==QUJD", std::nullopt},
      {"Q=I=", std::nullopt},
      {"=QUI", std::nullopt},
      // bits that the padding leaves over must be zero: one text for one byte string
      {"QR==", std::nullopt},
      {"QUJ=", std::nullopt},
      // bytes outside the alphabet, each in place of a '/' or a letter
      {"+/+\x80", std::nullopt},
      {"+/+\xff", std::nullopt},
      {"+/+\xaf", std::nullopt},
      {std::string("QU\0D", 4), std::nullopt},
      {"QU-D", std::nullopt},
      {"QU_D", std::nullopt},
      {"QU D", std::nullopt},
      {"QUJD\n", std::nullopt},
      {"QU.D", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    if (c.bytes) {
      EXPECT_EQ(ms::base64_decode(c.text), *c.bytes);
      // Encoding the decoded bytes must reproduce the text, so each accepted text is the only one
      // for its bytes.
      EXPECT_EQ(ms::base64_encode(bytes(*c.bytes)), c.text);
    } else {
      // For example, "QR==" is refused: 'Q' and 'R' give the bits 010000 010001, the one byte
      // takes 01000001, and the four bits 0001 left over are not zero.
      EXPECT_THROW(ms::base64_decode(c.text), ms::FormatError);
    }
  }
  // Every byte value alone, and every byte outside the alphabet in every place of a group.
  for (int b = 0; b < 256; ++b) {
    // Each of the 256 single-byte strings must survive encode then decode.
    const std::string one(1, static_cast<char>(b));
    EXPECT_EQ(ms::base64_decode(ms::base64_encode(bytes(one))), one);
    // The alphabet is ASCII letters and digits plus '+' and '/'; the b < 0x80 test keeps bytes
    // above 0x7f out whatever std::isalnum says of them. '=' counts as outside, so "=UJD", "Q=JD",
    // "QU=D" and "QUJ=" must all fail, the last because 'J' leaves the bits 01 over.
    const bool in_alphabet = (b < 0x80 && std::isalnum(b) != 0) || b == '+' || b == '/';
    if (in_alphabet) continue;
    // The byte is put into each of the four positions of the group in turn.
    for (std::size_t at = 0; at < 4; ++at) {
      std::string text = "QUJD";
      text[at] = static_cast<char>(b);
      EXPECT_THROW(ms::base64_decode(text), ms::FormatError) << "byte " << b << " at " << at;
    }
  }
}

TEST(MinisignSignatures, AKeyOrSignatureWithAByteOutsideTheAlphabetIsRefused) {
  const auto key = ms::generate_secret_key();
  // Signatures of messages until one holds a '/' in each of its two signature lines (both
  // signatures are fixed by the key and what they sign).
  std::string message, signature;
  // Signs "package 0", "package 1" and so on until both the signature line and the global
  // signature line hold a '/', so there is a character in each to replace below.
  for (int i = 0; signature.empty() || lines(signature)[1].find('/') == std::string::npos ||
                  lines(signature)[3].find('/') == std::string::npos;
       ++i) {
    message = "package " + std::to_string(i);
    signature = ms::sign(key, bytes(message), "trusted", "untrusted");
  }
  ASSERT_TRUE(ms::verify(key.public_key(), bytes(message), signature));
  for (const std::size_t line : {1, 3}) {
    std::size_t start = 0;
    for (std::size_t l = 0; l < line; ++l) start = signature.find('\n', start) + 1;
    const auto slash = signature.find('/', start);
    for (const char high : {'\x80', '\xaf', '\xff'}) {
      auto changed = signature;
      // Only that one '/' becomes a byte with the high bit set; verify must answer false, not
      // accept the text or throw.
      changed[slash] = high;
      EXPECT_FALSE(ms::verify(key.public_key(), bytes(message), changed))
          << "line " << line << " with byte " << int(static_cast<unsigned char>(high));
    }
  }
  // A key line with a '/' (the setting form, the text encoded once more, holds none).
  auto key_line = lines(ms::public_key_file(key.public_key()))[1];
  // Begins with the test key and generates new keys until one's key line holds a '/'; other
  // changes on each pass and key_line follows it.
  for (auto other = key; key_line.find('/') == std::string::npos;) {
    other = ms::generate_secret_key();
    key_line = lines(ms::public_key_file(other.public_key()))[1];
  }
  EXPECT_NO_THROW(ms::parse_public_key(key_line));
  // With its '/' swapped for the byte 0xbf, the same line must now be refused with a FormatError.
  key_line[key_line.find('/')] = '\xbf';
  EXPECT_THROW(ms::parse_public_key(key_line), ms::FormatError);
}

TEST_F(MinisignFiles, DebianMinisignAcceptsOurSignaturesAndKeys) {
  // Skipped, not failed, when the shell does not find minisign.
  if (!have_minisign()) GTEST_SKIP() << "minisign is not installed";
  const auto key = ms::generate_secret_key();
  write_file(dir_ / "key.pub", ms::public_key_file(key.public_key()));
  write_file(dir_ / "key.sec", ms::secret_key_file(key));
  write_file(dir_ / "pkg.exe", std::string(4096, '\x5a'));
  // The signature goes to pkg.exe.minisig, the name minisign -V looks for beside the file given
  // with -m.
  write_file(dir_ / "pkg.exe.minisig", ms::sign(key, bytes(read_file(dir_ / "pkg.exe")), "t", "u"));

  const auto pub = (dir_ / "key.pub").string();
  const auto pkg = (dir_ / "pkg.exe").string();
  EXPECT_EQ(0, run_quietly("minisign -V -p " + pub + " -m " + pkg));
  // The key line alone, as -P takes it.
  EXPECT_EQ(0, run_quietly("minisign -V -P " + lines(ms::public_key_file(key.public_key()))[1] +
                           " -m " + pkg));

  // Rewriting the package with a different byte means the stored signature no longer matches, so
  // minisign must exit with a non-zero status.
  write_file(dir_ / "pkg.exe", std::string(4096, '\x5b'));
  EXPECT_NE(0, run_quietly("minisign -V -p " + pub + " -m " + pkg));

  // minisign signs with our unencrypted secret key, and we verify what it made.
  EXPECT_EQ(0, run_quietly("minisign -S -s " + (dir_ / "key.sec").string() + " -m " + pkg));
  // minisign -S wrote its signature to pkg.exe.minisig, and that file is read back here and must
  // pass our verify.
  EXPECT_TRUE(ms::verify(key.public_key(), bytes(read_file(pkg)), read_file(pkg + ".minisig")));
}
