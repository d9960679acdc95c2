/*
 * Answers requests for front-end files from compressed data held in memory. The table indexes the
 * descriptor by key, and a request path is normalised into candidate keys that are tried in order
 * until one decompresses. A page answer also gets its own copy of the security policy, extended
 * with the script hashes that apply to it. Content is decompressed anew on each lookup; nothing is
 * cached.
 */
#include "app/context/assets.h"

#include <brotli/decode.h>
#include <openssl/evp.h>

#include <array>

namespace qb::context {

// Both maps hold views and pointers into the arrays behind the descriptor, so those arrays must
// outlive the table. When a key occurs twice, emplace keeps the first entry.
AssetTable::AssetTable(AssetDescriptor descriptor) : descriptor_(descriptor) {
  index_.reserve(descriptor_.entries.size());
  for (const auto& entry : descriptor_.entries) index_.emplace(entry.key, &entry);
  for (const auto& page : descriptor_.pages) pages_.emplace(page.key, &page);
}

const AssetEntry* AssetTable::find(std::string_view key) const noexcept {
  const auto it = index_.find(key);
  return it == index_.end() ? nullptr : it->second;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (!entry) return std::nullopt;
  std::string plain(entry->plain_size, '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written. A longer
  // stream fails to decode, and a shorter one is caught by comparing the sizes.
  std::size_t size = plain.size();
  const auto result = BrotliDecoderDecompress(entry->brotli.size(), entry->brotli.data(), &size,
                                              reinterpret_cast<std::uint8_t*>(plain.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != entry->plain_size) return std::nullopt;
  return plain;
}

bool AssetTable::is_page(std::string_view key) const noexcept {
  return pages_.contains(key);
}

std::vector<std::string_view> AssetTable::script_hashes_for(std::string_view page_key) const {
  std::vector<std::string_view> out(descriptor_.script_hashes.begin(),
                                    descriptor_.script_hashes.end());
  if (const auto it = pages_.find(page_key); it != pages_.end()) {
    // With first 2 and count 3 this takes entries 2, 3 and 4. The range is not checked, so the
    // descriptor must keep first + count within the list.
    const auto own = descriptor_.page_hash_list.subspan(it->second->first, it->second->count);
    out.insert(out.end(), own.begin(), own.end());
  }
  return out;
}

namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A malformed escape stays as written: such a key is simply not in the table.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Both digits must exist: "%2F" gives 2 * 16 + 15 = 47, a slash, while a trailing "%2" is
    // copied as it is. Decoded output is not scanned again, so "%2541" becomes "%41".
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = hex_value(in[i + 1]);
      const int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

bool starts_with_bytes(std::string_view content, std::string_view signature) noexcept {
  // substr clamps the length, so content shorter than the signature compares unequal instead of
  // reading past its end.
  return content.substr(0, signature.size()) == signature;
}

}  // namespace

std::string_view asset_mime_type(std::string_view request_path, std::string_view content) noexcept {
  using namespace std::string_view_literals;
  if (starts_with_bytes(content, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with_bytes(content, "wOF2"sv)) return "font/woff2";
  const auto slash = request_path.rfind('/');
  const auto name = slash == std::string_view::npos ? request_path : request_path.substr(slash + 1);
  // Only the last path segment is searched, so the dot in "/v1.2/app" does not count as an
  // extension.
  const auto dot = name.rfind('.');
  const auto ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  return "text/html";
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path,
                                       std::string_view policy) {
  // Done before decoding, so an escaped slash at the end stays. A lone "/" becomes empty and maps
  // to the index page below.
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  std::string key =
      path.empty() ? std::string("/index.html") : (path.starts_with('/') ? path : "/" + path);

  // For "/about" the order is "/about", "/about.html", "/about/index.html", "/index.html". The
  // exact key comes first so that a real file wins over a route; an entry that fails to decompress
  // is passed over like a missing one.
  const std::array<std::string, 4> candidates{key, key + ".html", key + "/index.html",
                                              "/index.html"};
  for (const auto& candidate : candidates) {
    auto content = table.get(candidate);
    if (!content) continue;
    ServedAsset served;
    served.key = candidate;
    served.mime_type = std::string(asset_mime_type(path, *content));
    served.content = std::move(*content);
    if (table.is_page(candidate)) {
      const auto hashes = table.script_hashes_for(candidate);
      served.content_security_policy = policy_with_script_hashes(policy, hashes);
    }
    return served;
  }
  return std::nullopt;
}

std::string script_hash(std::string_view content) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_len = 0;
  EVP_Digest(content.data(), content.size(), digest.data(), &digest_len, EVP_sha256(), nullptr);
  // Base64 writes 4 characters per started group of 3 bytes, plus a terminating NUL. A SHA-256
  // digest of 32 bytes makes 11 groups, so n is 44.
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> b64{};
  const int n = EVP_EncodeBlock(b64.data(), digest.data(), static_cast<int>(digest_len));
  return "'sha256-" +
         std::string(reinterpret_cast<const char*>(b64.data()), static_cast<std::size_t>(n)) + "'";
}

std::string policy_with_script_hashes(std::string_view policy,
                                      std::span<const std::string_view> hashes) {
  std::string extra;
  for (const auto hash : hashes) {
    // The leading space lets the whole run be inserted straight after the directive's last source.
    extra += ' ';
    extra += hash;
  }
  std::string out(policy);
  if (extra.empty()) return out;
  std::size_t pos = 0;
  // Walks the directives, skipping separators first. In "default-src 'self'; script-src 'self'"
  // the second one has no closing semicolon, so its end is the length of the text and the hashes
  // land there.
  while (pos < out.size()) {
    while (pos < out.size() && (out[pos] == ' ' || out[pos] == ';')) ++pos;
    const std::size_t end = std::min(out.find(';', pos), out.size());
    const std::string_view directive = std::string_view(out).substr(pos, end - pos);
    // The space in the prefix keeps longer names such as script-src-elem from matching.
    if (directive == "script-src" || directive.starts_with("script-src ")) {
      out.insert(end, extra);
      return out;
    }
    pos = end;
  }
  // Without a script-src of its own the policy falls back to default-src;
  // adding one here would change what it allows.
  return out;
}

}  // namespace qb::context
