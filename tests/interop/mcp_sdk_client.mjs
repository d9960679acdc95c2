// Drives a stdio MCP server with the official TypeScript SDK client: connects,
// lists the tools and calls one, printing one JSON line per step on stdout.
//
//   node mcp_sdk_client.mjs <node_modules folder> <tool> <server program> [args...]
//
// The server gets this process's environment. Exits 1 when a step throws.
import { pathToFileURL } from "node:url";
import path from "node:path";

const [modules, tool, command, ...args] = process.argv.slice(2);
if (!modules || !tool || !command) {
  console.error("usage: mcp_sdk_client.mjs <node_modules folder> <tool> <server program> [args...]");
  process.exit(2);
}
const sdk = (file) =>
  import(pathToFileURL(path.join(modules, "@modelcontextprotocol/sdk/dist/esm", file)).href);
const { Client } = await sdk("client/index.js");
const { StdioClientTransport } = await sdk("client/stdio.js");

const print = (step, data) => console.log(JSON.stringify({ step, data }));
const client = new Client({ name: "quillbark-sdk-test", version: "1.0.0" });
const transport = new StdioClientTransport({ command, args, env: process.env, stderr: "inherit" });
try {
  await client.connect(transport);
  print("initialize", {
    protocolVersion: transport.protocolVersion ?? null,
    serverInfo: client.getServerVersion(),
    capabilities: client.getServerCapabilities(),
    instructions: client.getInstructions() ?? null,
  });
  const listed = await client.listTools();
  print("tools/list", listed.tools.map((t) => t.name));
  print("tools/call", await client.callTool({ name: tool, arguments: {} }));
  await client.close();
} catch (error) {
  console.error(`sdk client: ${error?.stack ?? error}`);
  await client.close().catch(() => {});
  process.exit(1);
}
