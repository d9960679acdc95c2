/*
 * Holds one fixed text, built at compile time, that sets three lettered rules for an agent and
 * then applies them to the project's design, art and sound tools, saying which calls it may make
 * unasked and which need the user's request or approval.
 */
#pragma once
// What a hand-started agent is told when it connects: how to treat the
// user's choices, outward actions and the project's tools.

#include <string_view>

namespace qb::mcp {

// The adjacent literals join with nothing between them, so each line but the last ends in a space;
// without it two words would fuse. The result is one paragraph with no line breaks. Later passages
// cite rule (b) by its letter, so reordering the rules means changing those references too. Tool
// names and file paths are plain text here, which the compiler can't check against the tools
// themselves: a rename has to be repeated by hand. The same goes for behaviour, since
// `quillbark.audio_synth` is described as writing local files only, while
// `quillbark.audio_generate` needs the user's request.
inline constexpr std::string_view kConnectInstructions =
    "Quillbark project tools are connected. Follow these rules while you use them. (a) When you "
    "need the user to choose between options, ask with your structured question tool "
    "(AskUserQuestion in Claude Code: up to 4 questions, 2 to 4 options each). Do not ask for a "
    "decision in plain text when that tool exists. (b) Never send a message, feedback, issue, "
    "post, email, publish or any other outward action to a person or a third-party service unless "
    "the user asked for that action in this conversation. This includes the feedback tools of "
    "other MCP servers. (c) These tools act on the Quillbark project for this folder. Quillbark "
    "may ask the user before a tool runs, so wait for the result. When a check needs the user to "
    "look at the running game or app, tell them to press Play in Quillbark (Preview for an app or "
    "a site) instead of running `npm run dev` and opening a browser; "
    "`quillbark.dev_server_start` starts that server and `quillbark.dev_server_stop` stops it. "
    "The project's bible is the folder `docs/bible`: its `bible.json` lists the style guides and "
    "target images, `quillbark.bible_read_index` returns them, and you read it before any art or "
    "look work. When design decisions are made or changed, for example after a discuss or "
    "planning step, write them in the same turn with `quillbark.bible_write_design`: the brief "
    "(title, the game in a sentence, what the player does, how it looks), the visual rules, and "
    "each section of `docs/bible/concept.md`, with the status decision or working assumption as "
    "fits. Do not wait to be asked. This fits rule (b), because it writes local project files and "
    "sends nothing outward. When a working title is settled, set it as the project name with "
    "`quillbark.project_set_name`; the project folder keeps its name. If the project keeps tool "
    "rules in its rules file, `quillbark.rules_read` returns them as saved project data. The 2D "
    "art list is `docs/assets/assets.json`. Read it with `quillbark.art_list_assets` and request "
    "an image with `quillbark.art_request`. Use a generated image only after the user approves "
    "it. When code or a design needs an image the list does not hold, call "
    "`quillbark.art_request` in the same turn with the size and target path the code expects, and "
    "keep the code's placeholder until the user approves a version. This fits rule (b). The sound "
    "list is the audio entries (kind audio) of the same file. Read it and the sound craft brief "
    "with `quillbark.audio_list_cues` before sound work. When code or a design plays a sound the "
    "list does not hold, call `quillbark.audio_request` in the same turn with the sound key and "
    "the target path the code uses. `quillbark.audio_synth` makes interface sounds and "
    "`quillbark.audio_fix` repairs a sound; both write local files only. "
    "`quillbark.audio_generate` sends the prompt to ElevenLabs and spends the user's credits, so "
    "call it only when the user asked for sounds in this conversation, as rule (b) says. Only the "
    "user approves a sound.";

}  // namespace qb::mcp
