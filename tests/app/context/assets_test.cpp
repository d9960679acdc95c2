/*
 * Checks how a request path becomes a served asset: lookup in a table of Brotli-compressed
 * entries, fallback to the index page, MIME type and content security policy. A fixture compresses
 * a few small files and builds a table over them, and the serving tests compare results with what
 * that table returns for the expected key. Separate tests cover the script hash and the policy
 * rewriting on their own. The last one checks that the embedded table's listed hashes agree with
 * its modules.
 */
#include "app/context/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <set>

namespace qb::context {
namespace {

// Compresses in one shot into a buffer of the encoder's worst-case size. The variable size goes in
// as the capacity and comes back as the number of bytes written, so the final resize cuts off the
// unused tail.
std::string brotli(std::string_view plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                        reinterpret_cast<const uint8_t*>(plain.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self'";

// A small table with the shapes the real one has, plus the fallback targets.
class SmallTable : public ::testing::Test {
 protected:
  // Entries hold raw pointers into packed_, so they are built after the last add() and the stored
  // strings must stay unchanged from then on. The script hash is computed from the same text as
  // the one .js entry; the two must be edited together.
  SmallTable() {
    add("/index.html", "<!doctype html><title>page</title>");
    add("/about.html", "<!doctype html><title>about</title>");
    add("/docs/index.html", "<!doctype html><title>docs</title>");
    add("/assets/index-AbC_12-x.js", "export const a = 1;");
    add("/assets/index-Zz9.css", "body{}");
    add("/assets/mark-123.png", std::string("\x89PNG\r\n\x1a\n", 8) + "data");
    add("/assets/font-1.woff2", "wOF2rest");
    for (std::size_t i = 0; i < plains_.size(); ++i)
      entries_.push_back(
          {keys_[i],
           {reinterpret_cast<const unsigned char*>(packed_[i].data()), packed_[i].size()},
           plains_[i].size()});
    hash_ = script_hash("export const a = 1;");
    hashes_.push_back(hash_);
    pages_ = {{"/about.html", 0, 0}, {"/docs/index.html", 0, 0}, {"/index.html", 0, 0}};
    table_.emplace(AssetDescriptor{entries_, hashes_, {}, pages_});
  }

  // Keeps the three deques in step, so one index gives the key, the compressed bytes and the plain
  // text of the same asset.
  void add(std::string key, std::string plain) {
    keys_.push_back(std::move(key));
    packed_.push_back(brotli(plain));
    plains_.push_back(std::move(plain));
  }

  // Backing storage for the table. A deque does not move existing elements on push_back, so
  // pointers to earlier strings survive later additions.
  std::deque<std::string> keys_, plains_, packed_;
  std::vector<AssetEntry> entries_;
  std::string hash_;
  // Views into hash_, which must therefore not be reassigned while these are in use.
  std::vector<std::string_view> hashes_;
  std::vector<PageHashes> pages_;
  // Declared last so that it is destroyed first, before the storage it was built from.
  std::optional<AssetTable> table_;
};

TEST_F(SmallTable, RequestsFindTheirEntryOrFallBackToThePage) {
  struct Case {
    std::string_view path, key, mime;
  };
  // Percent escapes are decoded before lookup, so /ind%65x.html becomes /index.html, since 65 is
  // hex for e. A trailing slash is ignored, and a path without an extension may match an .html
  // file or a directory's index.html. Unmatched paths get /index.html.
  const Case cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index.html/", "/index.html", "text/html"},
      {"/ind%65x.html", "/index.html", "text/html"},
      {"/%69ndex.html", "/index.html", "text/html"},
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/project/42/settings", "/index.html", "text/html"},
      {"/assets/index-AbC_12-x.js", "/assets/index-AbC_12-x.js", "text/javascript"},
      {"/assets/index-Zz9.css", "/assets/index-Zz9.css", "text/css"},
      {"/assets/mark-123.png", "/assets/mark-123.png", "image/png"},
      {"/assets/font-1.woff2", "/assets/font-1.woff2", "font/woff2"},
      // A module missing from the table answers with the page, typed by the
      // path that was asked for.
      {"/assets/gone-00000000.js", "/index.html", "text/javascript"},
      {"/assets/%zz.js", "/index.html", "text/javascript"},
      {"/../index.html", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto served = serve_asset(*table_, c.path, kPolicy);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->mime_type, c.mime);
    EXPECT_EQ(served->content, *table_->get(c.key));
    // The policy follows the entry served, not the MIME type: a missing .js path is typed
    // text/javascript but still carries a policy, because its content is the page.
    EXPECT_EQ(served->content_security_policy.has_value(), c.key.ends_with(".html"));
  }
}

TEST_F(SmallTable, PagesCarryThePolicyWithTheModuleHashesInScriptSrc) {
  const auto served = serve_asset(*table_, "/", kPolicy);
  ASSERT_TRUE(served && served->content_security_policy);
  // The hash goes at the end of the script-src sources, before the semicolon, and the other
  // directives stay as they were.
  EXPECT_EQ(
      *served->content_security_policy,
      "default-src 'self'; script-src 'self' 'unsafe-inline' " + hash_ + "; style-src 'self'");
  EXPECT_FALSE(serve_asset(*table_, "/assets/index-Zz9.css", kPolicy)->content_security_policy);
}

TEST_F(SmallTable, ACorruptEntryIsNotServed) {
  std::vector<AssetEntry> entries = entries_;
  // Entry 0 is /index.html, the first one added. Being off by a single byte is enough for get() to
  // return nothing, while other entries still load. The change is made on a copy, leaving the
  // fixture's own entries intact.
  entries[0].plain_size += 1;  // the stream no longer gives what the table records
  const AssetTable broken(AssetDescriptor{entries, hashes_, {}, pages_});
  EXPECT_FALSE(broken.get("/index.html").has_value());
  EXPECT_TRUE(broken.get("/about.html").has_value());
}

// The single quotes belong to the result, because a policy needs them around a hash source;
// callers can append it as it is.
TEST(ScriptHash, IsTheQuotedBase64Sha256OfTheText) {
  // sha256("") and sha256("abc"), Base64.
  EXPECT_EQ(script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(script_hash("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(PolicyWithScriptHashes, AppendsToScriptSrcOnlyAndLeavesOtherPoliciesAlone) {
  const std::string_view hashes[] = {"'sha256-a'", "'sha256-b'"};
  EXPECT_EQ(policy_with_script_hashes("script-src 'self'", hashes),
            "script-src 'self' 'sha256-a' 'sha256-b'");
  // The directive name must match whole: script-src-elem begins with the same letters but receives
  // no hashes.
  EXPECT_EQ(
      policy_with_script_hashes("script-src-elem 'none'; script-src 'self'; img-src x", hashes),
      "script-src-elem 'none'; script-src 'self' 'sha256-a' 'sha256-b'; img-src x");
  // Without a script-src directive the policy is returned unchanged; none is added, and
  // default-src is not extended.
  EXPECT_EQ(policy_with_script_hashes("default-src 'self'", hashes), "default-src 'self'");
  EXPECT_EQ(policy_with_script_hashes("script-src 'self'", {}), "script-src 'self'");
}

TEST(EmbeddedTable, EveryModuleHashesToOneScriptHashAndThePageHasNoInlineScript) {
  const AssetTable table(embedded_asset_descriptor());
  ASSERT_TRUE(table.find("/index.html"));
  const auto page = table.get("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->find("<div id=\"root\"></div>"), std::string::npos);

  // A multiset keeps duplicates, so two modules with identical text would need their hash listed
  // twice.
  std::multiset<std::string> expected;
  for (const auto& entry : table.descriptor().entries) {
    EXPECT_TRUE(entry.key.starts_with('/'));
    if (entry.key.ends_with(".js")) expected.insert(script_hash(*table.get(entry.key)));
  }
  // Guards against a table without modules, where two empty sets would compare equal and prove
  // nothing.
  ASSERT_FALSE(expected.empty());
  const std::multiset<std::string> listed(table.descriptor().script_hashes.begin(),
                                          table.descriptor().script_hashes.end());
  EXPECT_EQ(listed, expected);
  // The page's hash count equals the module count, which leaves no room for an additional inline
  // script hash.
  EXPECT_EQ(table.script_hashes_for("/index.html").size(), expected.size());
}

}  // namespace
}  // namespace qb::context
