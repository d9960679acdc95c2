// The one decoder of every tool's parameter record, through the real
// generated catalogue: what a call's arguments forward as, and the exact
// texts of what they are refused with.

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

#include "core/mcp/tools.h"
#include "util/json/json.h"

namespace qb::mcp {
namespace {

// What the tool forwards as `args`, or "error: " and the decoder's text.
std::string forwarded(std::string_view tool, std::string_view arguments) {
  // The pointer is used after the loop that sets it has ended, so the catalogue's entries must
  // live in storage that outlasts the range the call returns.
  const ToolDef* def = nullptr;
  // The scan does not stop at a match: if a name were listed twice, the later entry would be the
  // one decoded.
  for (const auto& t : tool_catalogue())
    if (t.name == tool) def = &t;
  // A wrong tool name comes back as text rather than as an assertion. No row expects this text, so
  // the row's own comparison fails and prints the name and the arguments.
  if (def == nullptr) return "no such tool";
  // Two kinds of absence stay apart here. Empty text leaves the optional empty and the decoder
  // gets a null pointer; the text `null` parses to a JSON null and the decoder gets a pointer to
  // that value. The two `ping` rows, "" and "null", take these two paths and both forward `{}`.
  std::optional<json::Value> args;
  // Empty text is not a JSON document, so it must bypass the parser or the rows without arguments
  // would end as bad test JSON.
  if (!arguments.empty()) {
    auto parsed = json::parse(arguments);
    // Kept apart from the "error: " results, so that a slip in a row's own JSON is not mistaken
    // for a refusal by the decoder.
    if (!parsed) return "bad test JSON";
    args = std::move(*parsed);
  }
  // The decoder reads through a pointer into `args`, which is declared outside the parsing block
  // so that the value is still alive here.
  auto decoded = def->decode(args ? &*args : nullptr);
  // The prefix keeps a refusal from being confused with a forwarded object, whose text starts with
  // a brace.
  if (!decoded) return "error: " + decoded.error();
  // The comparison is made on serialised text, so key order and number spelling count as well as
  // content: `{"a":1,"b":2}` and `{"b":2,"a":1}` would differ. Expected texts must therefore list
  // the keys in the order the decoder emits them, not in the order the call sent them.
  return json::to_text(json::Value(std::move(*decoded)));
}

// The views do not own their text. The rows fill them from string literals, which last for the
// whole program; a temporary string put here would leave a dangling view.
struct Case {
  std::string_view tool;
  std::string_view arguments;  // empty: the call carries none
  // Either the whole forwarded object as compact JSON, or "error: " followed by the complete
  // refusal; a partial text does not match.
  std::string_view expected;
};

// Taking a span lets tables of different lengths be passed as plain arrays. The check inside is an
// EXPECT, so a failing row does not hide the rows after it.
void run(std::span<const Case> cases) {
  for (const auto& c : cases)
    EXPECT_EQ(forwarded(c.tool, c.arguments), c.expected) << c.tool << " " << c.arguments;
}

// With no fields there is nothing to look up, so the decoder does not even ask for an object:
// `git_pull` takes the array `[1,2,3]` and still forwards `{}`. This is what keeps the remote,
// branch and token sent to `git_push` out of what is forwarded.
TEST(ToolParams, RecordsWithoutFieldsForwardAnEmptyObjectWhateverWasSent) {
  // Wrongly typed values pass here as well, such as the number 7 for `project`, because a key
  // without a field has no type to be checked against.
  const Case cases[] = {
      {"ping", "", "{}"},
      {"ping", "null", "{}"},
      {"ping", R"({"x":1})", "{}"},
      {"git_push", R"({"remote":"evil","branch":"main","token":"t"})", "{}"},
      {"git_pull", "[1,2,3]", "{}"},
      {"art_list_assets", R"({"path":"/etc","project":7})", "{}"},
      {"art_pack", R"({"path":"x"})", "{}"},
      {"audio_list_cues", R"({"id":1})", "{}"},
      {"design_selfcheck", R"({"projectPath":"/tmp"})", "{}"},
      {"design_list", "{}", "{}"},
      {"supabase_list_projects", R"({"projectRef":"r","token":5})", "{}"},
      {"bible_read_index", R"({"project":"p"})", "{}"},
      {"dev_server_stop", "{}", "{}"},
      {"unreal_status", R"({"projectPath":"p"})", "{}"},
  };
  run(cases);
}

// An absent optional field follows one of two conventions, fixed per field, and whoever receives
// the arguments can tell them apart: `publish_prod` turns `{}` into a `projectPath` of null, while
// `rules_read` forwards `{}`. In the second group a null that was sent counts as absent too.
// Values that are merely empty do not: "", false and `[]` are forwarded as they came.
TEST(ToolParams, OptionalFieldsAreLeftOutOrSentAsNullAsTheirRecordSays) {
  // Keys must match exactly, and an unknown one is dropped without an error: `component_scope` is
  // not `componentScope`, so `design_push` forwards null for the latter. Numbers take the form of
  // their field: 3 for `prompt_influence` becomes 3.0, while the largest signed 64-bit `sortOrder`
  // passes digit for digit. Only the shape is judged, so a milestone that depends on itself and an
  // index of -3 are both forwarded. Maps are reordered: `web` then `phaser` comes out as `phaser`
  // then `web`.
  const Case cases[] = {
      // Sent as null when absent.
      {"supabase_migrate", R"({"projectRef":"r"})", R"({"projectRef":"r","migrationsDir":null})"},
      {"supabase_provision", R"({"name":"n"})", R"({"name":"n","region":null})"},
      {"publish_preview", "", R"({"projectPath":null})"},
      {"publish_prod", "{}", R"({"projectPath":null})"},
      {"model_freshness", "{}", R"({"agentId":null,"pinnedModel":null})"},
      {"model_catalog_refresh", R"({"agentId":"codex","x":1})", R"({"agentId":"codex"})"},
      {"mcp_library_list", "", R"({"projectPath":null})"},
      {"mcp_disconnect_project", R"({"projectPath":"/other","serverId":"s"})",
       R"({"serverId":"s","projectPath":"/other"})"},
      {"write_own_artifact", "", R"({"title":null,"body":null})"},
      {"consult_role", R"({"question":"q"})", R"({"role":null,"question":"q"})"},
      {"record_decision", "", R"({"summary":null,"detail":null,"impact":null,"refs":null})"},
      {"record_decision", R"({"refs":[]})",
       R"({"summary":null,"detail":null,"impact":null,"refs":[]})"},
      {"unreal_capture", "", R"({"mode":null})"},
      {"unreal_capture", R"({"mode":"orbit"})", R"({"mode":"orbit"})"},
      {"design_push", R"({"component_scope":"x"})", R"({"componentScope":null})"},
      {"phase_move", R"({"phaseId":"p","toIndex":-3})",
       R"({"phaseId":"p","toIndex":-3,"projectPath":null})"},
      {"milestone_reorder", R"({"milestoneId":"m","sortOrder":9223372036854775807})",
       R"({"milestoneId":"m","sortOrder":9223372036854775807})"},
      {"milestone_add_dependency", R"({"milestoneId":"a","dependsOnMilestoneId":"a"})",
       R"({"milestoneId":"a","dependsOnMilestoneId":"a","projectPath":null})"},
      // Left out when absent.
      {"rules_read", "", "{}"},
      {"rules_read", R"({"tool":null})", "{}"},
      {"rules_read", R"({"tool":"art"})", R"({"tool":"art"})"},
      {"dev_server_start", R"({"install_dependencies":true})", "{}"},
      {"dev_server_start", R"({"installDependencies":null})", "{}"},
      {"dev_server_start", R"({"installDependencies":false})", R"({"installDependencies":false})"},
      {"dev_server_status", R"({"projectPath":""})", R"({"projectPath":""})"},
      {"bible_mark_target", R"({"image":"a.png","kind":"model","subject":"s","note":null})",
       R"({"image":"a.png","kind":"model","subject":"s"})"},
      {"bible_write_design", R"({"look":"dark"})", R"({"look":"dark"})"},
      {"art_remove_entry", R"({"id":null})", "{}"},
      {"art_sheet_remove_direction", R"({"discard_versions":false})",
       R"({"discard_versions":false})"},
      {"audio_request", R"({"variations":3,"loop":null})", R"({"variations":3})"},
      {"audio_request", "{}", "{}"},
      {"audio_generate", R"({"prompt_influence":3})", R"({"prompt_influence":3.0})"},
      {"audio_request", R"({"targets":{"web":"b.ogg","phaser":"a.ogg"}})",
       R"({"targets":{"phaser":"a.ogg","web":"b.ogg"}})"},
      {"project_set_name", R"({"name":"","projectPath":"/x"})", R"({"name":""})"},
  };
  run(cases);
}

// A nested record is matched by key when it comes as an object and by position when it comes as an
// array, and it leaves as an object in both cases. An array may stop early if the fields left over
// are optional: `["K","V"]` fills `key` and `value`, and `target` becomes null. A null inside an
// array holds its place: `[0.5,null,440]` sets `volume`, skips the second field and gives 440.0 to
// `frequency`.
TEST(ToolParams, NestedRecordsDecodeFromObjectsOrArraysAndForwardAsObjects) {
  // The convention for absent fields belongs to each record: `target` is sent as null in an
  // environment entry but left out of an ask. A null `sheet` disappears, whereas an empty
  // `tileset` stays as `{}`. Unknown keys are dropped at depth too, such as `fps` inside `sheet`.
  // Output follows the record's order, so `effect` precedes `ui` although the call sent them the
  // other way round. The number rows sit on the limits of the unsigned and signed 32-bit ranges.
  // Lists within lists are not measured: a pair of three names and an empty colour mapping both
  // pass.
  const Case cases[] = {
      {"publish_set_env", R"({"entries":[["K","V"],{"key":"A","value":"B","target":"staging"}]})",
       R"({"entries":[{"key":"K","value":"V","target":null},{"key":"A","value":"B","target":"staging"}]})"},
      {"publish_set_env", R"({"entries":[]})", R"({"entries":[]})"},
      {"asks_record",
       R"({"asks":[["Restart Play","restart_play"],{"label":"L","kind":"fly","target":null}]})",
       R"({"asks":[{"label":"Restart Play","kind":"restart_play"},{"label":"L","kind":"fly"}]})"},
      {"audio_synth", R"({"params":{"volume":0.5,"nope":1}})", R"({"params":{"volume":0.5}})"},
      {"audio_synth", R"({"params":[0.5,null,440]})",
       R"({"params":{"volume":0.5,"frequency":440.0}})"},
      {"audio_synth", R"({"params":{}})", R"({"params":{}})"},
      {"bible_write_design", R"({"concept":[["The idea","decision"],{"section":"S","x":1}]})",
       R"({"concept":[{"section":"The idea","status":"decision"},{"section":"S"}]})"},
      {"art_request", R"({"sheet":null,"project":"p","group":"","palette":""})",
       R"({"group":"","palette":""})"},
      {"art_request", R"({"sheet":{"frames":4,"fps":12},"tileset":{}})",
       R"({"sheet":{"frames":4},"tileset":{}})"},
      {"art_request", R"({"sheet":[["down","up"],6]})",
       R"({"sheet":{"directions":["down","up"],"frames":6}})"},
      {"art_request", R"({"character":{"type":"hero","height":48,"template":[{}]}})",
       R"({"character":{"type":"hero","height":48,"template":[{}]}})"},
      {"art_request",
       R"({"tileset":{"tile_width":16,"terrains":[["grass","Grass"],{"colour":"g"}],"base":"grass","pairs":[["a","b","c"]]}})",
       R"({"tileset":{"tile_width":16,"terrains":[{"id":"grass","name":"Grass"},{}],"base":"grass","pairs":[["a","b","c"]]}})"},
      {"art_request", R"({"font":["fonts/pixel.ttf",16],"store":{"preset":"steam-header"}})",
       R"({"font":{"source":"fonts/pixel.ttf","size":16},"store":{"preset":"steam-header"}})"},
      {"art_request", R"({"font":{"shadow":{"x":-2147483648,"y":2147483647},"kerning":1}})",
       R"({"font":{"shadow":{"x":-2147483648,"y":2147483647}}})"},
      {"art_request", R"({"ui":["button","menu",96,32],"effect":{"parts":[]}})",
       R"({"effect":{"parts":[]},"ui":{"piece":"button","kit":"menu","width":96,"height":32}})"},
      {"art_request", R"({"width":0,"height":4294967295})", R"({"width":0,"height":4294967295})"},
      {"art_make_variant", R"({"map":[["#000000","#ffffff"],["#1"],[]],"tolerance":500})",
       R"({"map":[["#000000","#ffffff"],["#1"],[]],"tolerance":500})"},
  };
  run(cases);
}

// The refusals, per parameter group; the tool server answers each with
// "failed to deserialize parameters: " and this text, and forwards nothing.
TEST(ToolParams, RefusalsNameTheFaultExactly) {
  // The wording depends on the kind of fault. An integer outside the field's range is an invalid
  // value: -1 or 4294967296 for `width`. Another kind of JSON is an invalid type, and a whole
  // number written as 64.0 belongs there. A required string that is null is an invalid type, while
  // one that is not sent is a missing field. A short array names the record and its full length; a
  // long one asks for fewer elements, and that comes before the element types: nine numbers for
  // `sheet` fail on length although the first field wants a sequence.
  const Case cases[] = {
      // Hosting.
      {"supabase_link", "", "error: missing field `projectRef`"},
      {"supabase_migrate", R"({"project_ref":"r"})", "error: missing field `projectRef`"},
      {"supabase_provision", R"({"name":"n","region":7})",
       "error: invalid type: integer `7`, expected a string"},
      {"publish_set_env", R"({"entries":[{"key":"K"}]})", "error: missing field `value`"},
      {"publish_set_env", R"({"entries":[["K"]]})",
       "error: invalid length 1, expected struct EnvEntry with 3 elements"},
      {"publish_set_env", R"({"entries":[["K","V","t","x"]]})",
       "error: invalid length 4, expected fewer elements in array"},
      {"publish_set_env", R"({"entries":["K=V"]})",
       "error: invalid type: string \"K=V\", expected struct EnvEntry"},
      {"publish_set_env", R"({"entries":{}})", "error: invalid type: map, expected a sequence"},
      {"domain_purchase", R"({"domain":null})", "error: invalid type: null, expected a string"},
      // Design.
      {"design_create", "{}", "error: missing field `name`"},
      {"design_create", R"({"name":null})", "error: invalid type: null, expected a string"},
      // Editor and dev server.
      {"dev_server_start", R"({"installDependencies":"true"})",
       "error: invalid type: string \"true\", expected a boolean"},
      // Board.
      {"phase_move", R"({"phaseId":"p","toIndex":2.5})",
       "error: invalid type: floating point `2.5`, expected i64"},
      {"phase_move", R"({"phaseId":"p","toIndex":"2"})",
       "error: invalid type: string \"2\", expected i64"},
      {"phase_move", R"({"phaseId":"p"})", "error: missing field `toIndex`"},
      {"milestone_reorder", R"({"milestoneId":"m","sortOrder":9223372036854775808})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {"milestone_delete", R"({"milestone_id":"m"})", "error: missing field `milestoneId`"},
      {"milestone_create", R"({"title":null})", "error: invalid type: null, expected a string"},
      // Models and MCP library.
      {"mcp_connect_project", R"({"server_id":"s"})", "error: missing field `serverId`"},
      {"mcp_connect_project", R"({"serverId":null})",
       "error: invalid type: null, expected a string"},
      {"model_freshness", R"({"agentId":7})",
       "error: invalid type: integer `7`, expected a string"},
      // Workflow.
      {"asks_record", "", "error: missing field `asks`"},
      {"asks_record", R"({"asks":[["Restart Play"]]})",
       "error: invalid length 1, expected struct AskParam with 4 elements"},
      {"asks_record", R"({"asks":[["a","b","c","d","e"]]})",
       "error: invalid length 5, expected fewer elements in array"},
      {"asks_record", R"({"asks":["open_play"]})",
       "error: invalid type: string \"open_play\", expected struct AskParam"},
      {"asks_record", R"({"asks":[{"kind":"open_play"}]})", "error: missing field `label`"},
      {"project_set_name", R"({"name":5})", "error: invalid type: integer `5`, expected a string"},
      {"record_decision", R"({"refs":["a",1]})",
       "error: invalid type: integer `1`, expected a string"},
      {"record_decision", R"({"refs":"a"})",
       "error: invalid type: string \"a\", expected a sequence"},
      {"rules_read", R"({"tool":5})", "error: invalid type: integer `5`, expected a string"},
      // Bible: a wrongly typed key is reported before a missing one.
      {"bible_mark_target", R"({"kind":"scene"})", "error: missing field `image`"},
      {"bible_mark_target", R"({"image":1,"kind":"scene"})",
       "error: invalid type: integer `1`, expected a string"},
      {"bible_unmark_target", "{}", "error: missing field `id`"},
      {"bible_write_design", R"({"rules":"r"})",
       "error: invalid type: string \"r\", expected a sequence"},
      {"bible_write_design", R"({"concept":[[]]})",
       "error: invalid length 0, expected struct BibleConceptSectionParams with 3 elements"},
      {"bible_write_design", R"({"concept":[["a","b","c","d"]]})",
       "error: invalid length 4, expected fewer elements in array"},
      {"bible_write_design", R"({"concept":[null]})",
       "error: invalid type: null, expected struct BibleConceptSectionParams"},
      {"bible_write_design", R"({"concept":[{"status":"decision","text":"t"}]})",
       "error: missing field `section`"},
      // Audio.
      {"audio_request", R"({"targets":{"phaser":5}})",
       "error: invalid type: integer `5`, expected a string"},
      {"audio_synth", R"({"seed":-1})", "error: invalid value: integer `-1`, expected u32"},
      {"audio_synth", R"({"params":"loud"})",
       "error: invalid type: string \"loud\", expected struct AudioSynthSettings"},
      {"audio_synth", R"({"params":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21]})",
       "error: invalid length 21, expected fewer elements in array"},
      {"audio_fix", R"({"version":"2"})", "error: invalid type: string \"2\", expected u32"},
      // Art.
      {"art_request", R"({"width":-1})", "error: invalid value: integer `-1`, expected u32"},
      {"art_request", R"({"width":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {"art_request", R"({"width":1.5})",
       "error: invalid type: floating point `1.5`, expected u32"},
      {"art_request", R"({"width":64.0})",
       "error: invalid type: floating point `64.0`, expected u32"},
      {"art_request", R"({"width":"64"})", "error: invalid type: string \"64\", expected u32"},
      {"art_request", R"({"sheet":[1,2,3,4,5,6,7,8,9]})",
       "error: invalid length 9, expected fewer elements in array"},
      {"art_request", R"({"sheet":{"directions":"down"}})",
       "error: invalid type: string \"down\", expected a sequence"},
      {"art_request", R"({"sheet":{"directions":["down",2]}})",
       "error: invalid type: integer `2`, expected a string"},
      {"art_request", R"({"sheet":{"loop":"false"}})",
       "error: invalid type: string \"false\", expected a boolean"},
      {"art_request", R"({"sheet":{"frame_rate":8.0}})",
       "error: invalid type: floating point `8.0`, expected u32"},
      {"art_request", R"({"character":"hero"})",
       "error: invalid type: string \"hero\", expected struct ArtCharacterParams"},
      {"art_request", R"({"character":{"template":[null]}})",
       "error: invalid type: null, expected struct ArtTemplateAnimationParams"},
      {"art_request", R"({"tileset":{"terrains":[null]}})",
       "error: invalid type: null, expected struct ArtTerrainParams"},
      {"art_request", R"({"tileset":{"terrains":"grass"}})",
       "error: invalid type: string \"grass\", expected a sequence"},
      {"art_request", R"({"tileset":{"terrains":[[1,2,3,4]]}})",
       "error: invalid length 4, expected fewer elements in array"},
      {"art_request", R"({"tileset":{"pairs":["grass+path"]}})",
       "error: invalid type: string \"grass+path\", expected a sequence"},
      {"art_request", R"({"tileset":{"pairs":[[1]]}})",
       "error: invalid type: integer `1`, expected a string"},
      {"art_request", R"({"font":[1,2,3,4,5,6,7,8]})",
       "error: invalid length 8, expected fewer elements in array"},
      {"art_request", R"({"font":{"shadow":{"x":2147483648}}})",
       "error: invalid value: integer `2147483648`, expected i32"},
      {"art_request", R"({"font":{"shadow":{"x":1.0}}})",
       "error: invalid type: floating point `1.0`, expected i32"},
      {"art_request", R"({"font":{"smooth":"true"}})",
       "error: invalid type: string \"true\", expected a boolean"},
      {"art_request", R"({"icons":{"names":["sword",null]}})",
       "error: invalid type: null, expected a string"},
      {"art_request", R"({"icons":"x"})",
       "error: invalid type: string \"x\", expected struct ArtIconsParams"},
      {"art_request", R"({"ui":{"slice":{"left":-1}}})",
       "error: invalid value: integer `-1`, expected u32"},
      {"art_request", R"({"effect":{"parts":{}}})",
       "error: invalid type: map, expected a sequence"},
      {"art_request", R"({"effect":{"parts":[null]}})",
       "error: invalid type: null, expected struct ArtEffectPartParams"},
      {"art_request", R"({"effect":{"parts":[{"loop":1}]}})",
       "error: invalid type: integer `1`, expected a boolean"},
      {"art_make_variant", R"({"map":[null]})", "error: invalid type: null, expected a sequence"},
      {"art_make_variant", R"({"map":["#fff"]})",
       "error: invalid type: string \"#fff\", expected a sequence"},
      {"art_make_variant", R"({"tolerance":24.5})",
       "error: invalid type: floating point `24.5`, expected u32"},
      {"art_sheet_remove_direction", R"({"discard_versions":1})",
       "error: invalid type: integer `1`, expected a boolean"},
  };
  run(cases);
}

// Names, positions and schema identity are pinned together, so adding, removing or moving a tool
// can require an edit here even when the decoding tables still hold.
TEST(ToolParams, TheCatalogueHas56ToolsAndSharedRecordsShareOneSchema) {
  const auto tools = tool_catalogue();
  // This must be an ASSERT: the fixed indexes below, up to 40, and the calls to front and back
  // would read out of range on a shorter catalogue.
  ASSERT_EQ(tools.size(), 56u);
  EXPECT_EQ(tools.front().name, "ping");
  // Two neighbouring pairs pin the middle of the order. A tool moved from before the first pair to
  // after the second leaves the count at 56 but shifts `design_create` from 15 to 14, and that
  // shows here.
  EXPECT_EQ(tools[15].name, "design_create");
  EXPECT_EQ(tools[16].name, "dev_server_status");
  EXPECT_EQ(tools[39].name, "bible_write_design");
  EXPECT_EQ(tools[40].name, "project_set_name");
  EXPECT_EQ(tools.back().name, "git_push");
  // Returns the address of the schema object, not its content, so the comparisons below ask
  // whether two tools share one object. An unknown name yields null, so equality means sharing
  // only when both names are in the catalogue.
  const auto schema_of = [&](std::string_view name) {
    for (const auto& t : tools)
      if (t.name == name) return t.input_schema.get();
    // The cast gives both returns the same pointer type; a bare nullptr would deduce a different
    // return type and the lambda would not compile.
    return static_cast<const json::Object*>(nullptr);
  };
  // Equal addresses show that both tools take the same parameter record, so a field added to that
  // record would reach both of them.
  EXPECT_EQ(schema_of("git_pull"), schema_of("git_push"));
  EXPECT_EQ(schema_of("milestone_delete"), schema_of("milestone_archive"));
  EXPECT_EQ(schema_of("milestone_add_dependency"), schema_of("milestone_remove_dependency"));
  // The counterpart to the equalities above: two schemas with merely similar content would pass
  // it, since only the addresses have to differ.
  EXPECT_NE(schema_of("design_pull"), schema_of("design_push"));
  // The generated schema carries the record's name and description; only the
  // published copy drops them.
  const auto generated = generated_schema(record_index("PingParams"));
  // The whole text is compared, which pins the key order too: `$schema`, `title`, `description`,
  // `type`. A record without fields gets no `properties` key. The three escaped bytes are the
  // UTF-8 form of an em dash, and the space after them ends the last hex escape, which would
  // otherwise take in any hex digits that followed.
  EXPECT_EQ(
      json::to_text(json::Value(generated)),
      "{\"$schema\":\"https://json-schema.org/draft/2020-12/schema\",\"title\":\"PingParams\","
      "\"description\":\"`quillbark.ping` takes no arguments \xE2\x80\x94 it is the no-op "
      "Safe keystone proof.\",\"type\":\"object\"}");
}

}  // namespace
}  // namespace qb::mcp
