// Build-time tool: turns the built front end (frontend/dist) into a C++ source
// holding the embedded asset table. Every file is stored as one Brotli stream
// under its "/"-rooted key; every JavaScript module's SHA-256 becomes a
// content-security-policy source, and so does each inline script of a page.
//
// Usage: qb_embed_assets <dist folder> <output .cpp>
//
// The file ends in .cc so that the core library's source glob leaves it out:
// it is a program of its own, built and run before the core library.

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct File {
  std::string key;
  std::string plain;
  std::string compressed;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string brotli(const std::string& plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             plain.size(), reinterpret_cast<const uint8_t*>(plain.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::string script_hash(const std::string& content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (!EVP_Digest(content.data(), content.size(), digest, &digest_len, EVP_sha256(), nullptr))
    throw std::runtime_error("sha256 failed");
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(digest_len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Inline scripts of a page: <script> elements without a src attribute, with
// their text exactly as written (the policy hashes the element's text).
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  const std::string folded = lower(html);
  std::size_t pos = 0;
  while ((pos = folded.find("<script", pos)) != std::string::npos) {
    const std::size_t tag_end = folded.find('>', pos);
    if (tag_end == std::string::npos) break;
    const std::string tag = folded.substr(pos, tag_end - pos);
    const std::size_t close = folded.find("</script", tag_end);
    if (close == std::string::npos) break;
    const bool external = tag.find(" src=") != std::string::npos ||
                          tag.find("\tsrc=") != std::string::npos ||
                          tag.find("\nsrc=") != std::string::npos;
    if (!external) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close;
  }
  return out;
}

// A string literal that holds any bytes: printable ASCII as is, everything
// else as three-digit octal escapes (which never swallow a following digit).
void write_literal(std::ostream& out, const std::string& bytes) {
  constexpr std::size_t kLine = 96;
  std::size_t col = 0;
  out << "\n    \"";
  for (const unsigned char c : bytes) {
    if (col >= kLine) {
      out << "\"\n    \"";
      col = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      col += 1;
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out << buf;
      col += 4;
    }
  }
  out << '"';
}

std::string cpp_string(const std::string& text) {
  std::ostringstream out;
  out << '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') out << '\\';
    out << c;
  }
  out << '"';
  return out.str();
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc != 3) {
    std::cerr << "usage: qb_embed_assets <dist folder> <output .cpp>\n";
    return 2;
  }
  const fs::path dist = argv[1];
  const fs::path output = argv[2];
  if (!fs::is_regular_file(dist / "index.html")) {
    std::cerr << "qb_embed_assets: " << (dist / "index.html").string()
              << " is missing; build the front end first\n";
    return 1;
  }

  std::vector<File> files;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    File file;
    file.key = "/" + fs::relative(entry.path(), dist).generic_string();
    file.plain = read_file(entry.path());
    file.compressed = brotli(file.plain);
    files.push_back(std::move(file));
  }
  std::ranges::sort(files, {}, &File::key);

  std::ostringstream out;
  out << "// Generated by qb_embed_assets from the built front end. Do not edit.\n"
         "#include \"app/context/assets.h\"\n\n"
         "namespace qb::context {\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "constexpr unsigned char kData" << i << "[] =";
    write_literal(out, files[i].compressed);
    out << ";\n\n";
  }
  out << "constexpr AssetEntry kEntries[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "    {" << cpp_string(files[i].key) << ", {kData" << i << ", sizeof(kData" << i
        << ") - 1}, " << files[i].plain.size() << "},\n";
  }
  out << "};\n\n";

  std::vector<std::string> script_hashes;
  for (const auto& file : files)
    if (file.key.ends_with(".js") || file.key.ends_with(".mjs"))
      script_hashes.push_back(script_hash(file.plain));
  out << "constexpr std::string_view kScriptHashes[] = {\n";
  for (const auto& hash : script_hashes) out << "    " << cpp_string(hash) << ",\n";
  if (script_hashes.empty()) out << "    \"\",\n";
  out << "};\n\n";

  std::size_t page_hash_count = 0;
  std::ostringstream pages;
  std::ostringstream page_lists;
  for (const auto& file : files) {
    if (!file.key.ends_with(".html")) continue;
    const auto scripts = inline_scripts(file.plain);
    const std::size_t first = page_hash_count;
    for (const auto& script : scripts) {
      page_lists << "    " << cpp_string(script_hash(script)) << ",\n";
      ++page_hash_count;
    }
    pages << "    {" << cpp_string(file.key) << ", " << first << ", " << scripts.size() << "},\n";
  }
  out << "constexpr std::string_view kPageHashList[] = {\n"
      << page_lists.str() << (page_hash_count == 0 ? "    \"\",\n" : "") << "};\n\n"
      << "constexpr PageHashes kPages[] = {\n"
      << pages.str() << "};\n\n"
      << "}  // namespace\n\n"
         "AssetDescriptor embedded_asset_descriptor() noexcept {\n"
         "  return {kEntries, std::span(kScriptHashes, "
      << script_hashes.size() << "), std::span(kPageHashList, " << page_hash_count
      << "), kPages};\n}\n\n}  // namespace qb::context\n";

  const fs::path tmp = output.string() + ".tmp";
  {
    std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, output);
  return 0;
} catch (const std::exception& e) {
  std::cerr << "qb_embed_assets: " << e.what() << '\n';
  return 1;
}
