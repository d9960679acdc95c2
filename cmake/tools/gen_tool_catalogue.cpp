// Build-time tool: reads the tool catalogue (src/core/mcp/tool_catalogue.txt)
// and writes the tables of records, fields, types and tools that the tool
// server's decoder, encoder and schema builder walk, and the tier and routing
// tables that the capability dispatcher reads. The outputs are replaced
// whenever the catalogue changes.
//
// Usage: qb_gen_tool_catalogue <catalogue.txt> <params.inc> <routing.inc> [NAME=value ...]
// Each NAME=value replaces "{NAME}" in the texts.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Turns a line-based catalogue into two C++ include files in three stages: read, resolve, write.
// Reading gathers records, tools and tier-only names in file order, while quoted texts are added
// to the latest entry that can hold one. Resolving waits until the whole file is read, because a
// field or tool may name a record declared further down. Types and records refer to each other by
// index, so the order of the vectors is the order of the generated tables. A failed check ends the
// program through die, and no output is touched until every catalogue check has passed.
std::string g_source;
// Reading counts this up; the later checks set it back to the line of the entry at hand, so that
// die points to the declaration.
int g_line = 0;

[[noreturn]] void die(const std::string& message) {
  std::cerr << g_source << ":" << g_line << ": " << message << "\n";
  std::exit(1);
}

// One row of the generated type table. Scalars and maps keep an inner of -1.
struct Type {
  std::string kind;  // String Bool F64 U32 I32 I64 Any List Map Record
  int inner = -1;    // List: type index; Record: record index (resolved late)
  std::string record_name;
};

// The type is kept as text while reading and becomes an index into g_types once every record is
// known.
struct Field {
  std::string name;
  std::string type_text;
  int type = -1;
  std::string presence;  // Required Optional DefaultNull
  std::string description;
  int line = 0;
};

struct Record {
  std::string name;
  std::string description;
  std::vector<Field> fields;
  int line = 0;
};

struct Tool {
  std::string name;
  std::string record;
  std::string tier;
  std::string arm;
  std::string description;
  int line = 0;
};

// A name gated like a tool but not offered to agents.
struct TierOnly {
  std::string name;
  std::string tier;
  int line = 0;
};

// The two arms of the local hosted runner; every other arm is the
// dispatcher's own (ToolArm in src/core/mcp/tool_routing.h).
constexpr std::string_view kLocalHostedArm = "LocalHosted";
constexpr std::string_view kSimulatedArm = "Simulated";

// Types are referred to by their position here, so entries are only appended and never moved or
// removed.
std::vector<Type> g_types;
std::map<std::string, int> g_type_index;
std::map<std::string, std::string> g_vars;

// Quoted texts: \n, \" and \\ are the only escapes; bytes are kept as they are.
std::string read_quoted(std::string_view& rest) {
  // Needs the opening quote at the front of the view, and leaves the view just behind the closing
  // quote so that the caller can go on from there.
  if (rest.empty() || rest.front() != '"') die("expected a quoted text");
  std::string out;
  std::size_t i = 1;
  for (; i < rest.size() && rest[i] != '"'; ++i) {
    if (rest[i] != '\\') {
      out.push_back(rest[i]);
      continue;
    }
    if (++i == rest.size()) die("a text ends in a backslash");
    switch (rest[i]) {
      case 'n':
        out.push_back('\n');
        break;
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      default:
        die(std::string("unknown escape \\") + rest[i]);
    }
  }
  if (i == rest.size()) die("unterminated text");
  rest.remove_prefix(i + 1);
  // Replacement comes after unescaping and follows the name order of the map, so a value may
  // itself hold a mark of a later name. With LIMIT=20, "{LIMIT} rows" becomes "20 rows". Each
  // search resumes behind the inserted value, so a value that contains its own mark does not loop
  // forever.
  for (auto& [name, value] : g_vars) {
    const std::string mark = "{" + name + "}";
    for (auto at = out.find(mark); at != std::string::npos; at = out.find(mark, at + value.size()))
      out.replace(at, mark.size(), value);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The carriage return is stripped at the end only, which lets files with CRLF line ends parse
  // like the others.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Gives an empty word when nothing is left, which is how callers notice a missing column. The word
// is a view into the current line, so whatever must outlast that line is copied into a string.
std::string_view next_word(std::string_view& rest) {
  rest = trim(rest);
  auto end = rest.find_first_of(" \t");
  auto word = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  rest = trim(rest);
  return word;
}

// Equal types share one index. The key joins all three members, so a list of type 0 has the key
// "List/0/" and differs from a list of type 1.
int intern(const Type& t) {
  std::string key = t.kind + "/" + std::to_string(t.inner) + "/" + t.record_name;
  if (auto it = g_type_index.find(key); it != g_type_index.end()) return it->second;
  g_types.push_back(t);
  return g_type_index[key] = static_cast<int>(g_types.size()) - 1;
}

// The element type is interned before its list, so it has the lower index: in an empty table
// "[string]" makes String 0 and then List 1 with inner 0. Brackets may nest. A capitalised word is
// taken as a record name here, and whether that record exists is checked after reading.
int parse_type(std::string_view text) {
  static const std::map<std::string_view, std::string> kScalars = {
      {"string", "String"}, {"bool", "Bool"}, {"f64", "F64"}, {"u32", "U32"},
      {"i32", "I32"},       {"i64", "I64"},   {"any", "Any"}};
  if (auto it = kScalars.find(text); it != kScalars.end()) return intern({it->second, -1, ""});
  if (text == "{string}") return intern({"Map", -1, ""});
  if (text.size() > 2 && text.front() == '[' && text.back() == ']')
    return intern({"List", parse_type(text.substr(1, text.size() - 2)), ""});
  if (text.empty() || text.front() < 'A' || text.front() > 'Z')
    die("unknown type " + std::string(text));
  return intern({"Record", -1, std::string(text)});
}

std::string cpp_text(std::string_view s) {
  std::string out = "\"";
  // Bytes are read as unsigned so that those above 0x7f pass the range test below and do not turn
  // negative.
  for (unsigned char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      // An octal escape ends after three digits, so a digit that follows in the text is not
      // swallowed by it. The two UTF-8 bytes of é come out as \303\251.
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else
      out.push_back(static_cast<char>(c));
  }
  return out + "\"";
}

bool is_tier(std::string_view s) {
  return s == "Safe" || s == "Confirm" || s == "AlwaysConfirm";
}

bool is_type_name(std::string_view s) {
  if (s.empty() || s.front() < 'A' || s.front() > 'Z') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

void write_output(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The text goes to a neighbouring file that is renamed into place once complete, so a failed
  // write leaves the former output as it was.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream o(tmp, std::ios::trunc);
    o << text;
    if (!o) die("cannot write " + path);
  }
  std::filesystem::rename(tmp, path);
}

// Accepts both camel and snake case, but no digits, and the first character must be a lower case
// letter. An empty name fails, which also catches a missing column.
bool is_wire_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) return false;
  return s.front() >= 'a' && s.front() <= 'z';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: qb_gen_tool_catalogue <catalogue.txt> <params.inc> <routing.inc> "
                 "[NAME=value ...]\n";
    return 2;
  }
  g_source = argv[1];
  // The replacements must be known before the catalogue is read, because read_quoted applies them
  // at once. The first equals sign splits the pair, so A=b=c gives A the value b=c.
  for (int i = 4; i < argc; ++i) {
    std::string_view kv = argv[i];
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) die("expected NAME=value: " + std::string(kv));
    g_vars[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  std::ifstream in(argv[1]);
  if (!in) die("cannot read the catalogue");

  std::vector<Record> records;
  std::vector<Tool> tools;
  std::vector<TierOnly> tier_only;
  // Where the quoted lines that follow go.
  std::string* text_target = nullptr;
  std::string line;
  while (std::getline(in, line)) {
    ++g_line;
    std::string_view rest = trim(line);
    if (rest.empty() || rest.front() == '#') continue;
    if (rest.front() == '"') {
      if (!text_target) die("a text with nothing to describe");
      while (!rest.empty()) {
        std::string piece = read_quoted(rest);
        // Pieces are joined by one space, whether they share a line or follow on separate lines:
        // "one" "two" becomes one two.
        if (!text_target->empty()) text_target->push_back(' ');
        *text_target += piece;
        rest = trim(rest);
      }
      continue;
    }
    const std::string_view word = next_word(rest);
    if (word == "record") {
      Record r;
      r.name = std::string(next_word(rest));
      r.line = g_line;
      if (r.name.empty() || !rest.empty()) die("expected: record <Name>");
      records.push_back(std::move(r));
      // This points into a vector element, which the next push may move. Each branch that pushes
      // an entry therefore sets the target anew before another text is read.
      text_target = &records.back().description;
    } else if (word == "field") {
      if (records.empty()) die("a field outside a record");
      Field f;
      f.line = g_line;
      f.name = std::string(next_word(rest));
      f.type_text = std::string(next_word(rest));
      const std::string_view presence = next_word(rest);
      if (!is_wire_name(f.name)) die("bad wire name " + f.name);
      if (presence == "req")
        f.presence = "Required";
      else if (presence == "opt")
        f.presence = "Optional";
      else if (presence == "null")
        f.presence = "DefaultNull";
      else
        die("presence must be req, opt or null");
      // A field may carry its description on its own line, and quoted lines below it then continue
      // that text.
      if (!rest.empty()) f.description = read_quoted(rest);
      if (!trim(rest).empty()) die("trailing text after a field");
      records.back().fields.push_back(std::move(f));
      text_target = &records.back().fields.back().description;
    } else if (word == "tool") {
      Tool t;
      t.line = g_line;
      t.name = std::string(next_word(rest));
      t.record = std::string(next_word(rest));
      t.tier = std::string(next_word(rest));
      t.arm = std::string(next_word(rest));
      if (!is_wire_name(t.name) || t.record.empty() || t.arm.empty() || !rest.empty())
        die("expected: tool <name> <Record> <tier> <arm>");
      if (!is_tier(t.tier)) die("tier must be Safe, Confirm or AlwaysConfirm: " + t.tier);
      if (!is_type_name(t.arm)) die("bad arm " + t.arm);
      tools.push_back(std::move(t));
      text_target = &tools.back().description;
    } else if (word == "tier") {
      TierOnly t;
      t.line = g_line;
      t.name = std::string(next_word(rest));
      t.tier = std::string(next_word(rest));
      if (!is_wire_name(t.name) || !rest.empty()) die("expected: tier <name> <tier>");
      if (!is_tier(t.tier)) die("tier must be Safe, Confirm or AlwaysConfirm: " + t.tier);
      tier_only.push_back(std::move(t));
      // These entries have no description, so a quoted text right after one is an error.
      text_target = nullptr;
    } else {
      die("unknown line: " + std::string(word));
    }
  }

  std::map<std::string, int> record_index;
  for (std::size_t i = 0; i < records.size(); ++i) {
    g_line = records[i].line;
    if (!record_index.emplace(records[i].name, static_cast<int>(i)).second)
      die("record " + records[i].name + " appears twice");
  }
  // Types are interned in the order of records and their fields, which fixes the order of the
  // generated type table.
  for (auto& r : records) {
    std::set<std::string> names;
    for (auto& f : r.fields) {
      g_line = f.line;
      if (!names.insert(f.name).second) die("field " + f.name + " appears twice");
      f.type = parse_type(f.type_text);
    }
  }
  // Record types get their table index only now, when all names are known. A record type interned
  // after this loop would keep -1.
  for (auto& t : g_types) {
    if (t.kind != "Record") continue;
    auto it = record_index.find(t.record_name);
    if (it == record_index.end()) die("no record " + t.record_name);
    t.inner = it->second;
  }
  std::set<std::string> tool_names;
  for (auto& t : tools) {
    g_line = t.line;
    if (!tool_names.insert(t.name).second) die("tool " + t.name + " appears twice");
    if (!record_index.count(t.record)) die("no record " + t.record);
    // Tools must have a description, whereas records and fields may go without.
    if (t.description.empty()) die("tool " + t.name + " has no description");
  }
  for (auto& t : tier_only) {
    g_line = t.line;
    // Uses the same set as the tools, so one name cannot have two tiers.
    if (!tool_names.insert(t.name).second) die(t.name + " appears twice");
  }
  std::ostringstream out;
  out << "// Generated from src/core/mcp/tool_catalogue.txt by qb_gen_tool_catalogue.\n";
  out << "inline constexpr TypeNode kTypes[] = {\n";
  for (const auto& t : g_types) out << "    {TypeKind::" << t.kind << ", " << t.inner << "},\n";
  out << "};\n\ninline constexpr FieldRow kFields[] = {\n";
  int first = 0;
  std::vector<int> firsts;
  for (const auto& r : records) {
    // Fields of all records lie in one flat table, and each record keeps its start and count.
    // Records with 3, 0 and 2 fields start at 0, 3 and 3.
    firsts.push_back(first);
    for (const auto& f : r.fields) {
      out << "    {" << cpp_text(f.name) << ", " << f.type << ", FieldPresence::" << f.presence
          << ",\n     " << cpp_text(f.description) << "},\n";
      ++first;
    }
  }
  // C++ has no arrays of length zero, so a filler row stands in when there are no fields. No
  // record reaches it, since every count is then 0.
  if (first == 0) out << "    {\"\", 0, FieldPresence::Optional, \"\"},\n";
  out << "};\n\ninline constexpr RecordRow kRecords[] = {\n";
  for (std::size_t i = 0; i < records.size(); ++i)
    out << "    {" << cpp_text(records[i].name) << ", " << cpp_text(records[i].description) << ", "
        << firsts[i] << ", " << records[i].fields.size() << "},\n";
  out << "};\n\ninline constexpr ToolRow kTools[] = {\n";
  for (const auto& t : tools)
    out << "    {" << cpp_text(t.name) << ", " << record_index[t.record] << ",\n     "
        << cpp_text(t.description) << "},\n";
  out << "};\n";

  write_output(argv[2], out.str());

  std::vector<std::pair<std::string, std::string>> tiers;
  for (const auto& t : tools) tiers.emplace_back(t.name, t.tier);
  for (const auto& t : tier_only) tiers.emplace_back(t.name, t.tier);
  // Names are unique by now, so the order depends on them alone and not on where the catalogue
  // lists them.
  std::ranges::sort(tiers);
  // The pointers stay valid because the vector of tools no longer grows.
  std::vector<const Tool*> routed, local_hosted, simulated;
  for (const auto& t : tools) {
    // A simulated tool goes into two lists, its own and the local hosted one, and gets no route. A
    // LocalHosted tool goes only into the second, and the rest are routed.
    if (t.arm == kSimulatedArm) simulated.push_back(&t);
    if (t.arm == kSimulatedArm || t.arm == kLocalHostedArm)
      local_hosted.push_back(&t);
    else
      routed.push_back(&t);
  }
  std::ostringstream routing;
  routing << "// Generated from src/core/mcp/tool_catalogue.txt by qb_gen_tool_catalogue.\n";
  // The outer braces open the std::array and the inner ones the plain array inside it, which rows
  // that are themselves braced require.
  routing << "inline constexpr std::array<TierRow, " << tiers.size() << "> kTiers = {{\n";
  for (const auto& [name, tier] : tiers)
    routing << "    {" << cpp_text(name) << ", CapabilityTier::" << tier << "},\n";
  routing << "}};\n\ninline constexpr std::array<RouteRow, " << routed.size() << "> kRoutes = {{\n";
  for (const Tool* t : routed)
    routing << "    {" << cpp_text(t->name) << ", ToolArm::" << t->arm << "},\n";
  routing << "}};\n";
  // Appends a table of bare names to the routing text, in catalogue order. An empty list still
  // gives a valid std::array of size 0.
  const auto names = [&](std::string_view table, const std::vector<const Tool*>& rows) {
    routing << "\ninline constexpr std::array<std::string_view, " << rows.size() << "> " << table
            << " = {\n";
    for (const Tool* t : rows) routing << "    " << cpp_text(t->name) << ",\n";
    routing << "};\n";
  };
  names("kLocalHostedTools", local_hosted);
  names("kSimulatedTools", simulated);
  write_output(argv[3], routing.str());
  return 0;
}
