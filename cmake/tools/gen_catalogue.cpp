// Build-time tool: reads the command catalogue (src/core/command/catalogue.txt)
// and writes the rows of the C++ catalogue, its argument records, and the
// front end's typed command list (commands.gen.ts). Each output is replaced only when its text
// changes, so that an unchanged catalogue recompiles nothing; several build folders share the front
// end's folder, so a file is written beside its place and renamed into it.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Key {
  std::string name;
  bool optional = false;
  std::string type;
};

struct Row {
  std::string name;
  std::string kind;
  std::string area;
  std::string keys;  // "?", "-" or the keys as written, single-spaced
  std::vector<Key> parsed;
};

// An argument record: a type that keys name, with its members.
struct Record {
  std::string name;
  std::string members;  // as written, single-spaced
  std::vector<Key> parsed;
};

// A type the front end declares elsewhere, and its file.
struct Import {
  std::string name;
  std::string file;
};

struct Catalogue {
  std::vector<Row> rows;
  std::vector<Record> records;
  std::vector<Import> imports;
};

std::string g_source;
int g_line = 0;

[[noreturn]] void die(const std::string& message) {
  std::cerr << g_source << ":" << g_line << ": " << message << "\n";
  std::exit(1);
}

bool is_lower_word(std::string_view s, bool digits) {
  if (s.empty() || s.front() < 'a' || s.front() > 'z') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || c == '_' || (digits && c >= '0' && c <= '9'))) return false;
  return true;
}

bool is_type_name(std::string_view s) {
  if (s.empty() || s.front() < 'A' || s.front() > 'Z') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

bool is_camel_key(std::string_view s) {
  if (s.empty() || s.front() < 'a' || s.front() > 'z') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

Key parse_key(const std::string& token) {
  const auto colon = token.find(':');
  if (colon == std::string::npos || colon + 1 == token.size())
    die("argument key '" + token + "' has no type (write key:type)");
  Key key;
  key.name = token.substr(0, colon);
  key.type = token.substr(colon + 1);
  if (!key.name.empty() && key.name.back() == '?') {
    key.optional = true;
    key.name.pop_back();
  }
  if (!is_camel_key(key.name)) die("argument key '" + key.name + "' is not lower camel case");
  return key;
}

std::vector<Key> parse_keys(const std::string& owner, const std::vector<std::string>& tokens,
                            std::size_t first, std::string& written) {
  std::vector<Key> keys;
  std::set<std::string> seen;
  for (std::size_t i = first; i < tokens.size(); ++i) {
    Key key = parse_key(tokens[i]);
    if (!seen.insert(key.name).second) die(owner + ": the key " + key.name + " is twice");
    written += (written.empty() ? "" : " ") + tokens[i];
    keys.push_back(std::move(key));
  }
  return keys;
}

Catalogue read_catalogue(const std::string& path) {
  std::ifstream in(path);
  if (!in) die("cannot open the catalogue");
  Catalogue catalogue;
  std::vector<Row>& rows = catalogue.rows;
  std::set<std::string> names, types;
  std::string line;
  while (std::getline(in, line)) {
    ++g_line;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream fields(line);
    std::vector<std::string> tokens{std::istream_iterator<std::string>(fields), {}};
    if (tokens.empty() || tokens.front().front() == '#') continue;
    if (tokens[0] == "record" || tokens[0] == "import") {
      if (tokens.size() < 3)
        die(tokens[0] + " needs a type name and its " +
            (tokens[0] == "record" ? "members" : "file"));
      if (!is_type_name(tokens[1])) die("'" + tokens[1] + "' is not an upper camel case type name");
      if (!types.insert(tokens[1]).second) die(tokens[1] + " is declared twice");
      if (tokens[0] == "import") {
        if (tokens.size() != 3) die("import " + tokens[1] + " names one file");
        catalogue.imports.push_back({tokens[1], tokens[2]});
      } else {
        Record record{tokens[1], "", {}};
        record.parsed = parse_keys(record.name, tokens, 2, record.members);
        catalogue.records.push_back(std::move(record));
      }
      continue;
    }
    if (tokens.size() < 4) die("a command line needs a name, a kind, an area and its keys");
    Row row{tokens[0], tokens[1], tokens[2], "", {}};
    if (!is_lower_word(row.name, true)) die("'" + row.name + "' is not a lower snake case name");
    if (!names.insert(row.name).second) die(row.name + " is listed twice");
    if (row.kind != "task" && row.kind != "bare" && row.kind != "sync")
      die(row.name + ": the kind must be task, bare or sync, not '" + row.kind + "'");
    if (!is_lower_word(row.area, false)) die(row.name + ": '" + row.area + "' is not an area");
    if (tokens.size() == 4 && (tokens[3] == "?" || tokens[3] == "-")) {
      row.keys = tokens[3];
    } else {
      row.parsed = parse_keys(row.name, tokens, 3, row.keys);
    }
    if (row.kind == "bare" && row.keys != "-")
      die(row.name + ": a bare command takes no argument, so its keys are '-'");
    rows.push_back(std::move(row));
  }
  if (rows.empty()) die("the catalogue is empty");
  return catalogue;
}

std::string cpp_rows(const std::vector<Row>& rows) {
  static const std::map<std::string, std::string> kinds = {
      {"task", "WithMessage"}, {"bare", "NoMessage"}, {"sync", "Sync"}};
  std::string out = "// Generated from src/core/command/catalogue.txt by the build; do not edit.\n";
  for (const Row& r : rows)
    out +=
        "{\"" + r.name + "\", " + kinds.at(r.kind) + ", \"" + r.area + "\", \"" + r.keys + "\"},\n";
  return out;
}

std::string cpp_records(const std::vector<Record>& records) {
  std::string out = "// Generated from src/core/command/catalogue.txt by the build; do not edit.\n";
  for (const Record& r : records) out += "{\"" + r.name + "\", \"" + r.members + "\"},\n";
  return out;
}

// "string|null" as TypeScript writes it: "string | null".
std::string ts_type(const std::string& type) {
  std::string out;
  for (char c : type) out += c == '|' ? std::string(" | ") : std::string(1, c);
  return out;
}

std::string ts_args(const Row& r) {
  if (r.keys == "?") return "UnknownArgs";
  if (r.keys == "-") return "NoArgs";
  std::string out = "{ ";
  for (std::size_t i = 0; i < r.parsed.size(); ++i) {
    const Key& k = r.parsed[i];
    out += (i ? "; " : "") + k.name +
           (k.optional ? "?: " + ts_type(k.type) + " | null" : ": " + ts_type(k.type));
  }
  return out + " }";
}

std::string typescript(const Catalogue& catalogue) {
  const std::vector<Row>& rows = catalogue.rows;
  bool channel = false;
  for (const Row& r : rows)
    for (const Key& k : r.parsed) channel = channel || k.type.find("Channel") != std::string::npos;
  std::string out =
      "// Generated from src/core/command/catalogue.txt by the build; do not edit.\n"
      "// Every command of the back end with the arguments it reads.\n";
  if (channel) out += "import type { Channel } from \"./bridge\";\n";
  std::map<std::string, std::string> imports;  // file -> names
  for (const Import& i : catalogue.imports)
    imports[i.file] += (imports[i.file].empty() ? "" : ", ") + i.name;
  for (const auto& [file, list] : imports)
    out += "import type { " + list + " } from \"" + file + "\";\n";
  for (const Record& r : catalogue.records) {
    out += "\n// The record a command reads as one argument.\nexport interface " + r.name + " {\n";
    // A member with "?" may be left out; its type says whether it may be null.
    for (const Key& k : r.parsed)
      out += "  " + k.name + (k.optional ? "?: " : ": ") + ts_type(k.type) + ";\n";
    out += "}\n";
  }
  out +=
      "\n"
      "// A command that is not built yet: its keys are not known, so any pass.\n"
      "export type UnknownArgs = Record<string, unknown>;\n"
      "// A command that reads no argument.\n"
      "export type NoArgs = Record<string, never>;\n"
      "\n"
      "export interface CommandArgs {\n";
  for (const Row& r : rows) out += "  " + r.name + ": " + ts_args(r) + ";\n";
  out +=
      "}\n"
      "\n"
      "export type CommandName = keyof CommandArgs;\n";
  return out;
}

void write_if_changed(const std::filesystem::path& path, const std::string& text) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::string old{std::istreambuf_iterator<char>(in), {}};
      if (old == text) return;
    }
  }
  std::filesystem::create_directories(path.parent_path());
  auto temp = path;
  temp += ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      std::cerr << "gen_catalogue: cannot write " << temp << "\n";
      std::exit(1);
    }
  }
  std::filesystem::rename(temp, path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr
        << "usage: gen_catalogue <catalogue.txt> <rows.inc> <records.inc> <commands.gen.ts>\n";
    return 2;
  }
  g_source = argv[1];
  const Catalogue catalogue = read_catalogue(argv[1]);
  write_if_changed(argv[2], cpp_rows(catalogue.rows));
  write_if_changed(argv[3], cpp_records(catalogue.records));
  write_if_changed(argv[4], typescript(catalogue));
  return 0;
}
