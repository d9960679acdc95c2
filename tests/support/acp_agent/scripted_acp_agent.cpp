// A scripted ACP agent for the tests: speaks JSON-RPC over its standard input
// and output like a real agent, and plays the script named by ACP_SCRIPT (a
// JSON file) when prompted. Every line it receives is appended to ACP_LOG.
//
// Script: a list of prompt steps, or an object with "prompt" (the steps) and
// optional "initialize" / "session_new" / "set_config_option" behaviours
// ({"exit": code, "stderr": text} | {"error": {code, message}} | {"result": {...}}).
// Steps:
//   {"update": {...}}                      session/update notification
//   {"raw": "text"}                        a line written as it is
//   {"sleep": ms}                          waits; a session/cancel ends the turn "cancelled"
//   {"permission": {toolCall, options}}    asks, remembers the chosen optionId or "cancelled"
//   {"permissions": n, "permission": ...}  asks n times at once, then says how they were answered
//   {"if": "<optionId>", "then": [...]}
//   {"request": {"method": m, "params": p}}  asks the client; says the answer's error code
//   {"stop": "end_turn" | ...}            {"error": "message"}   {"exit": code, "stderr": text}

#include <boost/json.hpp>
#include <boost/json/src.hpp>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace json = boost::json;

namespace {

// Guards g_inbox, g_eof and g_cancelled, which the reader thread and the main thread share.
std::mutex g_mutex;
// Signalled for queued messages, for a cancel and for the end of input alike, so each wait needs a
// predicate of its own.
std::condition_variable g_wake;
std::deque<json::object> g_inbox;
// Set once input has ended; messages already queued are still handed out.
bool g_eof = false;
// Set by the reader whatever session the cancel names, and cleared when the next prompt begins.
bool g_cancelled = false;
// Touched by the main thread alone, so it needs no lock. It is not reset between turns, so a late
// answer to an old request cannot match a new one.
std::int64_t g_next_id = 0;

// Serialized JSON escapes line breaks inside strings, so the newline added here is the only one
// and marks the end of the message. Output comes from the main thread alone, which keeps lines
// from mixing.
void write_line(const json::value& message) {
  std::string line = json::serialize(message);
  line.push_back('\n');
  ::write(1, line.data(), line.size());
}

// Opens and closes the file for each line, so a test can read the log while the agent runs and
// nothing is left in a buffer when the process exits abruptly.
void log_line(const std::string& line) {
  if (const char* path = std::getenv("ACP_LOG"); path && *path) {
    std::ofstream(path, std::ios::app) << line << "\n";
  }
}

// Runs on its own thread so that a cancel is noticed while the main thread is busy playing a
// script. Lines are logged before they are parsed, so input that is not a JSON object shows up in
// the log although it is then dropped.
void reader() {
  std::string line;
  while (std::getline(std::cin, line)) {
    log_line(line);
    boost::system::error_code ec;
    auto value = json::parse(line, ec);
    if (ec || !value.is_object()) continue;
    std::lock_guard lock(g_mutex);
    auto& object = value.as_object();
    // A cancel skips the queue because the main thread does not read the queue during a sleep. One
    // that carries an id is a request, so it is queued and later refused as an unknown method.
    if (object.contains("method") && !object.contains("id") &&
        object.at("method") == "session/cancel")
      g_cancelled = true;
    else
      g_inbox.push_back(std::move(object));
    g_wake.notify_all();
  }
  std::lock_guard lock(g_mutex);
  g_eof = true;
  g_wake.notify_all();
}

// The next message, or none at the end of input.
std::optional<json::object> next_message() {
  std::unique_lock lock(g_mutex);
  g_wake.wait(lock, [] { return !g_inbox.empty() || g_eof; });
  // Empty here means that input has ended, since the wait returns only for a message or the end.
  if (g_inbox.empty()) return std::nullopt;
  auto message = std::move(g_inbox.front());
  g_inbox.pop_front();
  return message;
}

json::object answer_of(const json::value& id, json::value result) {
  return json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

json::object error_of(const json::value& id, std::int64_t code, std::string message) {
  return json::object{{"jsonrpc", "2.0"},
                      {"id", id},
                      {"error", json::object{{"code", code}, {"message", std::move(message)}}}};
}

// Leaves with _Exit, which skips static destructors; the detached reader may still be using the
// globals. For example, {"exit": 3, "stderr": "boom"} writes "boom" and a newline, then ends with
// status 3, and the pending request gets no answer.
[[noreturn]] void exit_with(const json::object& how) {
  if (const auto* err = how.if_contains("stderr"); err && err->is_string()) {
    std::string text(err->get_string());
    text.push_back('\n');
    ::write(2, text.data(), text.size());
  }
  std::_Exit(how.contains("exit") ? static_cast<int>(how.at("exit").to_number<std::int64_t>()) : 0);
}

// Answers a request as the script's behaviour for it says, or with `fallback`.
void behave(const json::value& id, const json::object* how, json::value fallback) {
  // When a behaviour holds several keys, "exit" wins over "error", and "error" over "result".
  if (how != nullptr) {
    if (how->contains("exit")) exit_with(*how);
    if (const auto* error = how->if_contains("error")) {
      write_line(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"error", *error}});
      return;
    }
    if (const auto* result = how->if_contains("result")) {
      // Merges the top level only: a result of {"protocolVersion": 2} changes that key and keeps
      // the other defaults, while a nested object is replaced whole. A result that is not an
      // object replaces the fallback entirely.
      if (fallback.is_object() && result->is_object())
        for (const auto& [k, v] : result->as_object()) fallback.as_object()[k] = v;
      else
        fallback = *result;
    }
  }
  write_line(answer_of(id, std::move(fallback)));
}

// Thrown by play to leave all nested steps at once; main turns it into the stopReason of the
// prompt's answer.
struct Stop {
  std::string reason;
};
// Thrown in the same way, but main answers the prompt with a JSON-RPC error instead of a result.
struct Fail {
  std::string message;
};

// State of one prompt, shared by reference with nested steps. `answer` keeps the outcome of the
// latest single permission request for later "if" steps, and is empty until there is one.
struct Turn {
  std::string session;
  std::string answer;
};

// Takes g_mutex, so it must not be called by code that already holds it.
bool cancelled() {
  std::lock_guard lock(g_mutex);
  return g_cancelled;
}

// Waits for the answers to the given request ids; requests of the client in
// between are refused.
std::map<std::int64_t, json::object> await_answers(std::map<std::int64_t, json::object> open) {
  // An empty object marks a request as unanswered. A cancel does not end this wait; it only sets
  // the flag that play checks before its next step.
  std::size_t missing = open.size();
  while (missing > 0) {
    auto message = next_message();
    // Input has ended, so the missing answers can no longer arrive.
    if (!message) std::_Exit(0);
    const auto* id = message->if_contains("id");
    if (message->contains("method")) {
      if (id) write_line(error_of(*id, -32601, "Method not found"));
      continue;
    }
    // Only the first answer to each id counts. With 4 and 5 open, a second answer to 4 finds its
    // slot filled and is ignored, so one answer is still missing. Unknown ids are ignored too.
    if (id && id->is_int64() && open.contains(id->get_int64()) && open[id->get_int64()].empty()) {
      open[id->get_int64()] = std::move(*message);
      --missing;
    }
  }
  return open;
}

// Returns without waiting, so several requests can be open together; the caller passes the ids to
// await_answers.
std::int64_t send_request(const std::string& method, json::value params) {
  const std::int64_t id = g_next_id++;
  write_line(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
  return id;
}

// Reduces a permission answer to one word: the optionId when one was selected, "error" when there
// is no result object, otherwise "cancelled". A result object must hold an "outcome" object.
std::string chosen(const json::object& answer) {
  const auto* result = answer.if_contains("result");
  if (!result || !result->is_object()) return "error";
  const auto& outcome = result->as_object().at("outcome").as_object();
  if (outcome.at("outcome") == "selected") return std::string(outcome.at("optionId").as_string());
  return "cancelled";
}

void say(const Turn& turn, std::string text) {
  json::object content{{"type", "text"}, {"text", text}};
  json::object update{{"sessionUpdate", "agent_message_chunk"}, {"content", content}};
  json::object params{{"sessionId", turn.session}, {"update", update}};
  write_line(json::object{{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", params}});
}

// The first key matched in the order below decides what a step does, and a step with no known key
// does nothing. A normal return means the steps ran out; "stop", "error" and a cancel leave by
// throwing.
void play(const json::array& steps, Turn& turn) {
  for (const auto& step_value : steps) {
    // Checked before every step, so a cancel that cuts a sleep short ends the turn at the
    // following step.
    if (cancelled()) throw Stop{"cancelled"};
    const auto& step = step_value.as_object();
    if (const auto* update = step.if_contains("update")) {
      write_line(
          json::object{{"jsonrpc", "2.0"},
                       {"method", "session/update"},
                       {"params", json::object{{"sessionId", turn.session}, {"update", *update}}}});
    } else if (const auto* raw = step.if_contains("raw")) {
      std::string line(raw->as_string());
      line.push_back('\n');
      ::write(1, line.data(), line.size());
    } else if (const auto* sleep = step.if_contains("sleep")) {
      // The wait releases the lock, so the reader can go on queueing messages. Those wake it too,
      // but the predicate sends it back to sleep unless the turn was cancelled.
      std::unique_lock lock(g_mutex);
      g_wake.wait_for(lock, std::chrono::milliseconds(sleep->to_number<std::int64_t>()),
                      [] { return g_cancelled; });
    } else if (const auto* ask = step.if_contains("permission")) {
      json::object params = ask->as_object();
      params["sessionId"] = turn.session;
      const std::int64_t count =
          step.contains("permissions") ? step.at("permissions").to_number<std::int64_t>() : 1;
      std::map<std::int64_t, json::object> open;
      // Sends every request before reading any answer, so the client has all of them open at once.
      for (std::int64_t i = 0; i < count; ++i)
        open.emplace(send_request("session/request_permission", params), json::object());
      auto answers = await_answers(std::move(open));
      if (count == 1) {
        turn.answer = chosen(answers.begin()->second);
      } else {
        // Answers of allow, cancelled and allow are reported as "answered allow=2 cancelled=1",
        // sorted by name whatever order they came in. turn.answer stays as it was.
        std::map<std::string, int> tally;
        for (const auto& [id, answer] : answers) ++tally[chosen(answer)];
        std::string text = "answered";
        for (const auto& [option, n] : tally) text += " " + option + "=" + std::to_string(n);
        say(turn, text);
      }
    } else if (const auto* cond = step.if_contains("if")) {
      // A "stop" inside "then" ends the whole turn, not just this branch.
      if (turn.answer == cond->as_string()) play(step.at("then").as_array(), turn);
    } else if (const auto* request = step.if_contains("request")) {
      const auto& r = request->as_object();
      std::map<std::int64_t, json::object> open;
      open.emplace(send_request(std::string(r.at("method").as_string()),
                                r.contains("params") ? r.at("params") : json::value()),
                   json::object());
      auto answers = await_answers(std::move(open));
      const auto& answer = answers.begin()->second;
      if (const auto* error = answer.if_contains("error"))
        say(turn, "client error " + json::serialize(error->as_object().at("code")));
      else
        say(turn, "client answered");
    } else if (const auto* stop = step.if_contains("stop")) {
      throw Stop{std::string(stop->as_string())};
    } else if (const auto* error = step.if_contains("error")) {
      throw Fail{std::string(error->as_string())};
    } else if (step.contains("exit")) {
      exit_with(step);
    }
  }
}

}  // namespace

int main() {
  json::object script;
  // Without a script the defaults answer everything and a prompt ends at once with "end_turn". A
  // bare list is stored under "prompt", so the code below deals with one shape only.
  if (const char* path = std::getenv("ACP_SCRIPT"); path && *path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    auto value = json::parse(text.str());
    if (value.is_array())
      script["prompt"] = value;
    else
      script = value.as_object();
  }
  // Returns a pointer into `script`, which must therefore stay unchanged while requests are
  // served. A missing key, or one that is not an object, gives null and so the default answer.
  auto behaviour = [&](std::string_view key) -> const json::object* {
    const auto* how = script.if_contains(key);
    return how && how->is_object() ? &how->as_object() : nullptr;
  };
  // Detached because it blocks on standard input and could not be joined when a script ends the
  // process early.
  std::thread(reader).detach();

  int sessions = 0;
  while (auto message = next_message()) {
    const auto* id = message->if_contains("id");
    const auto* method = message->if_contains("method");
    // Drops notifications and answers that arrive after await_answers has stopped waiting for
    // them.
    if (method == nullptr || id == nullptr) continue;
    const std::string name(method->as_string());
    if (name == "initialize") {
      behave(*id, behaviour("initialize"),
             json::object{
                 {"protocolVersion", 1},
                 {"agentCapabilities", json::object{{"loadSession", false}}},
                 {"agentInfo", json::object{{"name", "scripted-acp-agent"}, {"version", "0.1.0"}}},
                 {"authMethods", json::array()}});
    } else if (name == "session/new") {
      // Sessions are numbered from 1, so the first is "sess-1" unless the script's result sets
      // another sessionId.
      behave(*id, behaviour("session_new"),
             json::object{{"sessionId", "sess-" + std::to_string(++sessions)}});
    } else if (name == "session/set_config_option") {
      behave(*id, behaviour("set_config_option"), json::object{{"configOptions", json::array()}});
    } else if (name == "session/prompt") {
      Turn turn{std::string(message->at("params").at("sessionId").as_string()), {}};
      {
        // A cancel left over from an earlier turn must not end this one.
        std::lock_guard lock(g_mutex);
        g_cancelled = false;
      }
      const json::array empty;
      const auto* steps = script.if_contains("prompt");
      try {
        play(steps ? steps->as_array() : empty, turn);
        // Catches a cancel that arrived during the last step, after play had made its final check.
        write_line(
            answer_of(*id, json::object{{"stopReason", cancelled() ? "cancelled" : "end_turn"}}));
      } catch (const Stop& stop) {
        // A cancel overrides the script's reason, so {"stop": "end_turn"} is still answered with
        // "cancelled" once the flag is set.
        write_line(
            answer_of(*id, json::object{{"stopReason", cancelled() ? "cancelled" : stop.reason}}));
      } catch (const Fail& failure) {
        write_line(error_of(*id, -32603, failure.message));
      }
    } else {
      write_line(error_of(*id, -32601, "Method not found"));
    }
  }
  return 0;
}
