/*
 * Tests the updater's building blocks directly, without the plugin or a server: ordering versions,
 * choosing an offer from a feed, verifying a signature and replacing the program file. Refusals
 * come as std::runtime_error, except that an unreadable version parses to an empty result and a
 * feed with nothing newer gives no offer. The file tests work in a temporary folder named after
 * the process id, cleared before use and removed at the end.
 */
#include "support/minisign_signer.h"
#include "updater.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace fw::updater;
using ob::test::base64;
using ob::test::read_file;
using ob::test::Signer;
namespace fs = std::filesystem;

namespace {

// Negative when a comes before b, zero when they rank equal. Both texts must parse, as the results
// are dereferenced unchecked.
int order(const char* a, const char* b) { return compare(*parse_semver(a), *parse_semver(b)); }

}  // namespace

TEST(SemVer, Precedence) {
  EXPECT_LT(order("1.0.0-beta.1", "1.0.0"), 0);
  EXPECT_EQ(order("1.0.0-beta.1", "1.0.0-beta.1"), 0);
  // With equal leading fields the shorter pre-release ranks lower, and a numeric field ranks below
  // one with letters, as the next case shows.
  EXPECT_LT(order("1.0.0-alpha", "1.0.0-alpha.1"), 0);
  EXPECT_LT(order("1.0.0-alpha.1", "1.0.0-alpha.beta"), 0);
  // Numeric fields compare as numbers: 2 is below 11, though as text "11" would come first. The
  // same goes for 1.9.0 and 1.10.0.
  EXPECT_LT(order("1.0.0-beta.2", "1.0.0-beta.11"), 0);
  EXPECT_LT(order("1.0.0-rc.1", "1.0.0"), 0);
  EXPECT_LT(order("1.9.0", "1.10.0"), 0);
  // Build metadata after the plus sign has no effect on the order.
  EXPECT_EQ(order("1.0.0+build.5", "1.0.0"), 0);
  for (const char* bad : {"1.0", "01.0.0", "1.0.0-", "1.0.0-beta..1", "1.0.x", "", "1.0.0-01"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(Feed, OffersOnlyStrictlyNewerForOurPlatform) {
  // One matching key is enough: the first feed below lists only the second of these and still
  // gives an offer.
  const std::vector<std::string> keys = {"linux-x86_64-bin", "linux-x86_64"};
  auto feed = [](const char* version, const char* key) {
    return nlohmann::json{{"version", version},
                          {"notes", "n"},
                          {"pub_date", "2026-12-01T00:00:00Z"},
                          {"platforms", {{key, {{"url", "https://x/u"}, {"signature", "c2ln"}}}}}};
  };
  auto offer = choose_offer(feed("1.0.0", "linux-x86_64"), "1.0.0-beta.1", keys);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->version, "1.0.0");
  EXPECT_EQ(offer->url, "https://x/u");
  EXPECT_FALSE(choose_offer(feed("1.0.0-beta.1", "linux-x86_64-bin"), "1.0.0-beta.1", keys));
  EXPECT_FALSE(choose_offer(feed("0.9.0", "linux-x86_64-bin"), "1.0.0-beta.1", keys));
  // A newer version without an entry for our platform is an error, unlike an equal or older
  // version, which just gives no offer.
  EXPECT_THROW(choose_offer(feed("2.0.0", "windows-x86_64"), "1.0.0", keys), std::runtime_error);
  EXPECT_THROW(choose_offer(nlohmann::json{{"version", 2}}, "1.0.0", keys), std::runtime_error);
  EXPECT_THROW(choose_offer(feed("two", "linux-x86_64"), "1.0.0", keys), std::runtime_error);
}

TEST(Minisign, VerifiesRealSignaturesAndRefusesTampering) {
  if (!ob::test::minisign_available()) GTEST_SKIP() << "minisign is not installed";
  Signer signer;
  std::string data = "new executable bytes";
  // Both signature forms must verify: the default one over a hash of the data, and the legacy one
  // over the data itself.
  std::string prehashed = signer.sign(data);
  std::string legacy = signer.sign(data, true);
  std::string key = signer.public_key();
  EXPECT_NO_THROW(verify_minisign(key, prehashed, data));
  EXPECT_NO_THROW(verify_minisign(key, legacy, data));
  EXPECT_THROW(verify_minisign(key, prehashed, data + "x"), std::runtime_error);
  EXPECT_THROW(verify_minisign(key, legacy, "New executable bytes"), std::runtime_error);
  EXPECT_THROW(verify_minisign(key, "bm90IGEgc2lnbmF0dXJl", data), std::runtime_error);
  EXPECT_THROW(verify_minisign(key, "%%%", data), std::runtime_error);

  // A changed trusted comment breaks the global signature.
  std::string text;
  {
    // The signature travels as base64 of the whole minisign text, so it is decoded here, edited
    // and encoded again. The encoded length is more than enough room for the decoded bytes.
    std::string raw(prehashed.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                            reinterpret_cast<const unsigned char*>(prehashed.data()),
                            static_cast<int>(prehashed.size()));
    // EVP_DecodeBlock counts padding as decoded zero bytes, so up to two NULs can trail the text;
    // the loop below drops them.
    text = raw.substr(0, static_cast<std::size_t>(n));
    while (!text.empty() && text.back() == '\0') text.pop_back();
  }
  // The leading newline keeps the search from matching inside "untrusted comment: " on the first
  // line.
  auto at = text.find("\ntrusted comment: ");
  ASSERT_NE(at, std::string::npos);
  // 18 is the length of the searched text with its newline, so the x becomes the first character
  // of the comment itself.
  text.insert(at + 18, "x");
  EXPECT_THROW(verify_minisign(key, base64(text), data), std::runtime_error);

  Signer other;
  EXPECT_THROW(verify_minisign(other.public_key(), prehashed, data), std::runtime_error);
}

TEST(Install, ReplacesAtomicallyOrChangesNothing) {
  fs::path dir = fs::temp_directory_path() / ("ob-install-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::path exe = dir / "orbekhost-manager";
  std::ofstream(exe) << "old";
  install_executable(exe, "new contents");
  EXPECT_EQ(read_file(exe), "new contents");
  // The old file was written by a plain stream and had no execute bit, so the install has to set
  // it.
  EXPECT_NE(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // A location that cannot take the new file: nothing is replaced, nothing is left behind.
  fs::path blocked = dir / "blocked";
  std::ofstream(blocked) << "a file where a folder should be";
  // The parent in this path is a regular file, so nothing can be created under it.
  EXPECT_THROW(install_executable(blocked / "orbekhost-manager", "x"), std::runtime_error);
  fs::create_directories(dir / "target-is-dir" / "orbekhost-manager");
  // A file cannot replace a directory, so this fails at the target; the count below shows that no
  // temporary file remains beside it.
  EXPECT_THROW(install_executable(dir / "target-is-dir" / "orbekhost-manager", "x"), std::runtime_error);
  EXPECT_TRUE(fs::is_directory(dir / "target-is-dir" / "orbekhost-manager"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "target-is-dir"), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}

TEST(Install, AProgramOfTheSystemsPackagesIsNotReplaceable) {
  fs::path dir = fs::temp_directory_path() / ("ob-replaceable-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "usr/bin");
  // A merged /usr: the package lists bin/, the running program is found under usr/bin/.
  fs::create_directory_symlink("usr/bin", dir / "bin");
  fs::path exe = dir / "usr/bin/orbekhost-manager";
  std::ofstream(exe) << "installed";
  fs::path list = dir / "orbekhost-manager.list";
  // The last case names the program through the bin link: the text differs from exe but leads to
  // the same file, so it must be refused too. A list that holds only parent folders or other files
  // does not refuse.
  struct Case {
    std::string listed;  // the package's file list; none when empty
    bool refused;
  } cases[] = {
      {"", false},
      {"/.\n/usr\n/usr/share/doc/orbekhost-manager/copyright\n", false},
      {"/.\n" + exe.string() + "\n", true},
      {(dir / "bin/orbekhost-manager").string() + "\n", true},
  };
  for (const auto& c : cases) {
    fs::remove(list);
    // An empty entry leaves the list file absent, which must count as not packaged.
    if (!c.listed.empty()) std::ofstream(list) << c.listed;
    if (c.refused) {
      try {
        check_replaceable(exe, list);
        ADD_FAILURE() << c.listed;
      } catch (const std::runtime_error& e) {
        // Compares the exact message, since a folder without write access raises the same
        // exception type.
        EXPECT_EQ(std::string(e.what()), system_package_refusal);
      }
    } else {
      EXPECT_NO_THROW(check_replaceable(exe, list)) << c.listed;
    }
  }
  // A folder this user may not write to (root writes everywhere).
  if (::geteuid() != 0) {
    // The write bit is taken from the folder, not from the program, because replacing a file
    // changes the entries of its folder.
    fs::permissions(dir / "usr/bin", fs::perms::owner_write, fs::perm_options::remove);
    // This list does not exist, so the refusal can only come from the folder.
    EXPECT_THROW(check_replaceable(exe, dir / "none.list"), std::runtime_error);
    // Given back, as remove_all could not empty the folder without it.
    fs::permissions(dir / "usr/bin", fs::perms::owner_write, fs::perm_options::add);
  }
  EXPECT_EQ(read_file(exe), "installed");
  fs::remove_all(dir);
}
