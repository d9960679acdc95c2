// Serves one stdio MCP server over Streamable HTTP on 127.0.0.1 (JSON answers,
// no event streams) for clients that speak HTTP only, then runs one such
// client against it:
//
//   node mcp_http_relay.mjs <client program> [client args...] -- <server program> [args...]
//
// "{url}" in the client's arguments becomes the relay's address. The relay
// exits with the client's exit code, after stopping the server; the client's
// output passes through, the server's standard error goes to ours.
import http from "node:http";
import readline from "node:readline";
import { spawn } from "node:child_process";

const argv = process.argv.slice(2);
const split = argv.indexOf("--");
if (split < 1 || split === argv.length - 1) {
  console.error("usage: mcp_http_relay.mjs <client> [args...] -- <server> [args...]");
  process.exit(2);
}
const [clientProgram, ...clientArgs] = argv.slice(0, split);
const [serverProgram, ...serverArgs] = argv.slice(split + 1);

const server = spawn(serverProgram, serverArgs, { stdio: ["pipe", "pipe", "inherit"] });
server.on("error", (error) => {
  console.error(`relay: ${serverProgram} did not start: ${error.message}`);
  process.exit(1);
});
server.on("exit", (code, signal) => {
  if (!stopping) console.error(`relay: the server ended early (${signal ?? code})`);
  for (const reply of pending.values()) reply(500, { error: "the server ended" });
  pending.clear();
});
let stopping = false;

// Each client request gets an id of the relay's own, so requests of several
// sessions never share one on the server's side; the answer gets its id back.
const pending = new Map();
let nextId = 1;
readline.createInterface({ input: server.stdout }).on("line", (line) => {
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    console.error(`relay: the server wrote a line that is not JSON: ${line}`);
    return;
  }
  const reply = message && pending.get(message.id);
  if (!reply) return;  // a notification or a request of the server's own: HTTP clients get none
  pending.delete(message.id);
  reply(200, message);
});

const session = `relay-${process.pid}`;
const relay = http.createServer((request, response) => {
  const answer = (status, body) => {
    response.writeHead(status, {
      "content-type": "application/json",
      "mcp-session-id": session,
    });
    response.end(body === undefined ? "" : JSON.stringify(body));
  };
  if (new URL(request.url, "http://relay").pathname !== "/mcp") return answer(404, { error: "not found" });
  if (request.method === "DELETE") return answer(200);
  if (request.method !== "POST") return answer(405, { error: "only POST is served" });
  const chunks = [];
  request.on("data", (chunk) => chunks.push(chunk));
  request.on("end", () => {
    let message;
    try {
      message = JSON.parse(Buffer.concat(chunks).toString("utf8"));
    } catch {
      return answer(400, { jsonrpc: "2.0", id: null, error: { code: -32700, message: "Parse error" } });
    }
    if (Array.isArray(message) || message === null || typeof message !== "object")
      return answer(400, { jsonrpc: "2.0", id: null, error: { code: -32600, message: "Invalid Request" } });
    if (message.id === undefined || message.method === undefined) {
      server.stdin.write(JSON.stringify(message) + "\n");
      return answer(202);
    }
    const own = nextId++;
    const theirs = message.id;
    pending.set(own, (status, body) => answer(status, status === 200 ? { ...body, id: theirs } : body));
    server.stdin.write(JSON.stringify({ ...message, id: own }) + "\n");
  });
});

relay.listen(0, "127.0.0.1", () => {
  const url = `http://127.0.0.1:${relay.address().port}/mcp`;
  const client = spawn(clientProgram, clientArgs.map((a) => a.replaceAll("{url}", url)), {
    stdio: ["ignore", "inherit", "inherit"],
  });
  client.on("error", (error) => {
    console.error(`relay: ${clientProgram} did not start: ${error.message}`);
    stop(1);
  });
  client.on("exit", (code, signal) => stop(signal ? 1 : code));
});

function stop(code) {
  stopping = true;
  relay.close();
  server.stdin.end();
  const timer = setTimeout(() => server.kill(), 5000);
  server.on("exit", () => {
    clearTimeout(timer);
    process.exit(code);
  });
  if (server.exitCode !== null || server.signalCode !== null) process.exit(code);
}
