#pragma once
// The table of embedded front-end files: every file of the built front end,
// Brotli-compressed, under its "/"-rooted key ("/index.html",
// "/assets/index-<hash>.js"), with the content-security-policy hashes of its
// scripts. The window shell serves the page and everything it loads from here.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qb::context {

struct AssetEntry {
  std::string_view key;
  std::span<const unsigned char> brotli;
  std::size_t plain_size;
};

// The hashes of one page's inline scripts: `count` entries of the page-hash
// list starting at `first`.
struct PageHashes {
  std::string_view key;
  std::size_t first;
  std::size_t count;
};

// The static parts of a table, as the build generates them (or a test makes them).
struct AssetDescriptor {
  std::span<const AssetEntry> entries;
  std::span<const std::string_view> script_hashes;
  std::span<const std::string_view> page_hash_list;
  std::span<const PageHashes> pages;
};

// The table generated from frontend/dist when the program is built.
AssetDescriptor embedded_asset_descriptor() noexcept;

class AssetTable {
 public:
  explicit AssetTable(AssetDescriptor descriptor);

  std::size_t size() const noexcept { return index_.size(); }
  // Key in table form ("/index.html"); no allocation.
  const AssetEntry* find(std::string_view key) const noexcept;
  // The decompressed content; nothing when the key is missing or its stored
  // stream does not decompress to the recorded size.
  std::optional<std::string> get(std::string_view key) const;
  bool is_page(std::string_view key) const noexcept;
  // Every module's hash, then the page's own inline-script hashes.
  std::vector<std::string_view> script_hashes_for(std::string_view page_key) const;
  const AssetDescriptor& descriptor() const noexcept { return descriptor_; }

 private:
  AssetDescriptor descriptor_;
  std::unordered_map<std::string_view, const AssetEntry*> index_;
  std::unordered_map<std::string_view, const PageHashes*> pages_;
};

// One answer of the application scheme.
struct ServedAsset {
  std::string key;      // the table entry that answered
  std::string content;  // decompressed
  std::string mime_type;
  // Set for pages: the policy with the page's script hashes in script-src.
  std::optional<std::string> content_security_policy;
};

// Finds the answer for a request path: a trailing "/" dropped, percent-escapes
// decoded, then the key, key + ".html", key + "/index.html" and finally the
// page, so that every route of the front end answers with the page. Nothing
// only when the table has no page at all.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path,
                                       std::string_view policy);

// The media type of an answer: from the content's signature (PNG, WOFF2),
// else from the requested path's extension, else HTML.
std::string_view asset_mime_type(std::string_view request_path, std::string_view content) noexcept;

// "'sha256-<base64>'": the policy source that allows a script with this text.
std::string script_hash(std::string_view content);

// The policy with extra sources appended to its script-src directive.
std::string policy_with_script_hashes(std::string_view policy,
                                      std::span<const std::string_view> hashes);

}  // namespace qb::context
