// Build-time tool: reads the migration manifest (version<TAB>description<TAB>file
// per line) and writes a C++ source that holds every listed text byte for byte.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Row {
  long long version;
  std::string description;
  std::string file;
};

[[noreturn]] void die(const std::string& message) {
  std::cerr << "embed_migrations: " << message << "\n";
  std::exit(1);
}

std::string octal_literal(const std::string& bytes) {
  std::string out = "\"";
  char buffer[8];
  for (unsigned char c : bytes) {
    std::snprintf(buffer, sizeof buffer, "\\%03o", c);
    out += buffer;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: embed_migrations <manifest.tsv> <folder> <output.cpp>");
  const std::string manifest = argv[1];
  const std::string folder = argv[2];
  std::ifstream in(manifest, std::ios::binary);
  if (!in) die("cannot read " + manifest);

  std::vector<Row> rows;
  std::set<long long> seen;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const auto tab1 = line.find('\t');
    const auto tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string::npos || line.find('\t', tab2 + 1) != std::string::npos)
      die(manifest + ":" + std::to_string(number) + ": expected version, description and file");
    Row row;
    try {
      std::size_t used = 0;
      row.version = std::stoll(line.substr(0, tab1), &used);
      if (used != tab1) throw std::invalid_argument("trailing text");
    } catch (const std::exception&) {
      die(manifest + ":" + std::to_string(number) + ": the version is not a number");
    }
    row.description = line.substr(tab1 + 1, tab2 - tab1 - 1);
    row.file = line.substr(tab2 + 1);
    if (!rows.empty() && row.version <= rows.back().version)
      die(manifest + ":" + std::to_string(number) + ": versions must ascend");
    if (!seen.insert(row.version).second) die("duplicate version " + std::to_string(row.version));
    rows.push_back(std::move(row));
  }

  std::ostringstream out;
  out << "// Generated from " << manifest << " at build time. Do not edit.\n"
      << "#include \"db/migrations.h\"\n\n"
      << "namespace qb::db::detail {\nnamespace {\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string path = folder + "/" + rows[i].file;
    std::ifstream sql(path, std::ios::binary);
    if (!sql) die("cannot read " + path);
    const std::string text((std::istreambuf_iterator<char>(sql)), std::istreambuf_iterator<char>());
    out << "const unsigned char kSql" << i << "[] = {";
    for (std::size_t b = 0; b < text.size(); ++b) {
      if (b % 24 == 0) out << "\n";
      out << static_cast<unsigned>(static_cast<unsigned char>(text[b])) << ",";
    }
    out << "0};\n";
  }
  out << "}  // namespace\n\n"
      << "std::span<const EmbeddedMigration> embedded_migrations() {\n"
      << "  static const EmbeddedMigration list[] = {\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out << "      {" << rows[i].version << "LL, " << octal_literal(rows[i].description)
        << ", std::string_view(reinterpret_cast<const char*>(kSql" << i << "), sizeof(kSql" << i
        << ") - 1)},\n";
  }
  if (rows.empty()) out << "      {0, \"\", \"\"},\n";
  out << "  };\n"
      << "  return std::span<const EmbeddedMigration>(list, " << rows.size() << ");\n"
      << "}\n\n}  // namespace qb::db::detail\n";

  const std::string output = argv[3];
  const std::string text = out.str();
  {
    std::ifstream existing(output, std::ios::binary);
    const std::string old((std::istreambuf_iterator<char>(existing)),
                          std::istreambuf_iterator<char>());
    if (old == text) return 0;
  }
  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file) die("cannot write " + output);
  return 0;
}
