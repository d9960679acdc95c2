// The baseline server of mcp_ping_bench: a stdio MCP server on the official
// TypeScript SDK, loaded from QB_BENCH_TS_SDK_DIR (a folder where
// `npm install @modelcontextprotocol/sdk` was run; the SDK is no part of this
// repository). Its ping tool answers by itself, or, with --forward, posts the
// call to the studio's bridge as quillbark-mcp does, on one kept connection.
import http from "node:http";
import path from "node:path";

const sdk = path.join(process.env.QB_BENCH_TS_SDK_DIR, "node_modules/@modelcontextprotocol/sdk/dist/esm");
const { McpServer } = await import(path.join(sdk, "server/mcp.js"));
const { StdioServerTransport } = await import(path.join(sdk, "server/stdio.js"));

const forward = process.argv.includes("--forward");
const port = Number(process.env.QUILLBARK_BRIDGE_PORT);
const bearer = process.env.QUILLBARK_BRIDGE_BEARER;
const agent = new http.Agent({ keepAlive: true, maxSockets: 32 });

function invoke(tool, args) {
  const body = JSON.stringify({ tool, args });
  return new Promise((resolve, reject) => {
    const request = http.request(
      {
        host: "127.0.0.1",
        port,
        path: "/invoke",
        method: "POST",
        agent,
        headers: {
          Authorization: `Bearer ${bearer}`,
          "Content-Type": "application/json",
          "Content-Length": Buffer.byteLength(body),
        },
      },
      (response) => {
        let text = "";
        response.setEncoding("utf8");
        response.on("data", (chunk) => (text += chunk));
        response.on("end", () => resolve(JSON.parse(text)));
      });
    request.on("error", reject);
    request.end(body);
  });
}

const server = new McpServer({ name: "ts-baseline", version: "1.0.0" });
server.registerTool("ping", { description: "ping" }, async () => {
  const result = forward ? (await invoke("ping", {})).result : { pong: true };
  return { content: [{ type: "text", text: JSON.stringify(result) }], structuredContent: result };
});
await server.connect(new StdioServerTransport());
