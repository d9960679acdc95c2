// Drives the chat in Chromium through the development bridge and watches a
// reply arrive: every text the reply's bubble shows is noted as the page draws
// it, with screenshots part-way.
//   node stream_browser.mjs stream <frontend> <url> <typed folder> <screenshot folder>
//   node stream_browser.mjs window <frontend> <url> <script for the real window's page>
//   node stream_browser.mjs windowchat <frontend> <url> <folder> <first message> <second message>
//   node stream_browser.mjs refused <frontend> <url> <project folder> <screenshot folder>
//   node stream_browser.mjs library <frontend> <url> <folder> <other folder> <screenshot folder>
// Prints one JSON line with what it saw; exits non-zero on a failed step.
import { createRequire } from "node:module";
import { mkdirSync } from "node:fs";

const [mode, frontend, url, ...rest] = process.argv.slice(2);
const { chromium } = createRequire(`${frontend}/package.json`)("playwright-core");

const browser = await chromium.launch({
  executablePath: process.env.QB_CHROMIUM ?? "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
});
const failures = [];
let page;

// Notes each text the newest agent bubble shows, as the page draws it, and
// whether the transcript still showed its end at that moment.
function watchReplies() {
  window.__steps = [];
  const transcript = document.querySelector(".transcript");
  const before = transcript.querySelectorAll(".bubble-agent").length;
  let last = null;
  const note = () => {
    const bubbles = transcript.querySelectorAll(".bubble-agent");
    if (bubbles.length <= before) return;
    const bubble = bubbles[bubbles.length - 1];
    const text = bubble.textContent;
    const streaming = bubble.classList.contains("streaming");
    if (last && text === last.text && streaming === last.streaming) return;
    last = { text, streaming };
    window.__steps.push({
      text,
      streaming,
      atEnd: transcript.scrollHeight - transcript.scrollTop - transcript.clientHeight < 4,
    });
  };
  // Read once a frame is drawn, as the user sees it.
  const frame = () => {
    note();
    window.__watching = requestAnimationFrame(frame);
  };
  frame();
}

try {
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on("pageerror", (error) => failures.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error") failures.push(`console: ${message.text()}`);
  });
  await page.goto(url);
  const seen = {};
  let nextId = 999200;
  // A script run in the real window's page through the bridge.
  const inWindow = async (body) => {
    await page.waitForFunction(() => window.__quillbark_ipc !== undefined);
    const value = await page.evaluate(
      ([n, text]) =>
        new Promise((resolve) => {
          const ipc = window.__quillbark_ipc;
          ipc.setReceiver((raw) => {
            const m = JSON.parse(raw);
            if (m.kind === "reply" && m.id === n) resolve(m.ok ? m.value : { error: m.error });
          });
          ipc.post(JSON.stringify({ kind: "invoke", id: n, cmd: "plugin:dev|window_eval", args: { script: text } }));
        }),
      [nextId++, body],
    );
    if (value && typeof value === "object" && "error" in value && Object.keys(value).length === 1)
      throw new Error(`the window's script failed: ${value.error}`);
    return value;
  };
  // Runs the script until it answers something other than null.
  const untilInWindow = async (body, what, limit = 20000) => {
    const deadline = Date.now() + limit;
    for (;;) {
      const value = await inWindow(body);
      if (value !== null && value !== undefined) return value;
      if (Date.now() > deadline) throw new Error(`the window never showed ${what}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  };

  if (mode === "stream") {
    const [typed, shots] = rest;
    mkdirSync(shots, { recursive: true });
    await page.getByRole("heading", { name: "Welcome to Quillbark" }).waitFor();
    await page.getByLabel("Folder").fill(typed);
    await page.getByLabel("Name").fill("Stream Garden");
    await page.getByRole("button", { name: "Create project" }).click();
    await page.getByRole("heading", { name: "Stream Garden" }).waitFor();
    await page.locator("textarea#chat-input:not([disabled])").waitFor();
    seen.shownPath = await page.locator(".project-title .mono").textContent();
    // The message box has the focus: the user can type at once.
    seen.focusAfterCreate = await page.evaluate(() => document.activeElement?.id ?? null);
    const transcript = page.locator(".transcript");
    const steps = () => page.evaluate(() => window.__steps);

    // A reply that streams in: screenshots at its first three steps.
    await page.evaluate(watchReplies);
    await page.keyboard.type("Tell me about the fox.");
    await page.keyboard.press("Enter");
    for (let n = 1; n <= 3; n++) {
      await page.waitForFunction((k) => window.__steps.filter((s) => s.streaming).length >= k, n, {
        timeout: 30000,
      });
      await page.screenshot({ path: `${shots}/stream-${n}-part-way.png` });
    }
    await transcript.locator(".turn-end").first().waitFor({ timeout: 30000 });
    await page.evaluate(() => cancelAnimationFrame(window.__watching));
    seen.firstSteps = await steps();
    seen.firstEnd = await transcript.locator(".turn-end").first().textContent();
    await page.screenshot({ path: `${shots}/stream-4-whole.png` });

    // Stop mid-reply: what had arrived stays.
    await page.evaluate(watchReplies);
    await page.getByLabel("Message").fill("Now tell me a very long story.");
    await page.getByLabel("Message").press("Enter");
    await page.waitForFunction(() => window.__steps.filter((s) => s.streaming).length >= 3, null, {
      timeout: 30000,
    });
    await page.getByRole("button", { name: "Stop" }).click();
    await transcript.locator(".turn-end", { hasText: "Stopped" }).waitFor({ timeout: 15000 });
    await page.evaluate(() => cancelAnimationFrame(window.__watching));
    seen.stoppedSteps = await steps();
    seen.stoppedText = await transcript.locator(".bubble-agent").last().textContent();
    seen.stoppedStreaming = await transcript.locator(".bubble-agent.streaming").count();
    seen.ends = await transcript.locator(".turn-end").allTextContents();
    await page.screenshot({ path: `${shots}/stream-5-stopped.png` });
    seen.alerts = await page.getByRole("alert").allTextContents();
  } else if (mode === "window") {
    // The real window's page: the script's value once it is not null.
    const [script] = rest;
    seen.value = await untilInWindow(script, "an answer");
  } else if (mode === "windowchat") {
    // The same chat in the real window: a reply drawn as it arrives, then
    // one stopped part-way; where the status line is on the screen.
    const [folder, first, second] = rest;
    await untilInWindow(`return document.querySelector("#project-folder") ? true : null;`, "the first run");
    await inWindow(`
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
      const folder = document.querySelector("#project-folder");
      set.call(folder, ${JSON.stringify(folder)});
      folder.dispatchEvent(new Event("input", { bubbles: true }));
      const name = document.querySelector("#project-name");
      set.call(name, "Window Garden");
      name.dispatchEvent(new Event("input", { bubbles: true }));
      await new Promise((r) => setTimeout(r, 50));
      document.querySelector("form.form").requestSubmit();
      return true;`);
    await untilInWindow(
      `const box = document.querySelector("textarea#chat-input"); return box && !box.disabled ? true : null;`,
      "the chat",
    );
    const say = (text) =>
      inWindow(`
        (${watchReplies.toString()})();
        const box = document.querySelector("textarea#chat-input");
        Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(box, ${JSON.stringify(text)});
        box.dispatchEvent(new Event("input", { bubbles: true }));
        await new Promise((r) => setTimeout(r, 50));
        document.querySelector("form.composer").requestSubmit();
        return true;`);
    const partWay = `return window.__steps.filter((s) => s.streaming).length >= 3 ? true : null;`;
    const ends = (n) => `return document.querySelectorAll(".transcript .turn-end").length >= ${n} ? true : null;`;
    await say(first);
    await untilInWindow(partWay, "the reply part-way", 30000);
    await untilInWindow(ends(1), "the reply's end", 30000);
    seen.firstSteps = await inWindow(`cancelAnimationFrame(window.__watching); return window.__steps;`);
    await say(second);
    await untilInWindow(partWay, "the second reply part-way", 30000);
    await inWindow(`[...document.querySelectorAll("form.composer button")].find((b) => b.textContent === "Stop").click(); return true;`);
    await untilInWindow(ends(2), "the stopped turn's end", 15000);
    seen.stoppedSteps = await inWindow(`cancelAnimationFrame(window.__watching); return window.__steps;`);
    seen.after = await inWindow(`
      const bubbles = document.querySelectorAll(".transcript .bubble-agent");
      const line = document.querySelector(".status-line").getBoundingClientRect();
      return {
        stoppedText: bubbles[bubbles.length - 1].textContent,
        ends: [...document.querySelectorAll(".transcript .turn-end")].map((e) => e.textContent),
        statusText: document.querySelector(".status-line").textContent,
        statusLine: { x: Math.ceil(screenX + line.left) + 2, y: Math.ceil(screenY + line.top) + 2,
                      width: Math.floor(line.width) - 4, height: Math.floor(line.height) - 4 },
      };`);
  } else if (mode === "refused") {
    // The agent's sign-in is refused: what the chat says, and its check.
    const [folder, shots] = rest;
    mkdirSync(shots, { recursive: true });
    await page.getByRole("heading", { name: "Welcome to Quillbark" }).waitFor();
    await page.getByLabel("Folder").fill(folder);
    await page.getByLabel("Name").fill("Locked Garden");
    await page.getByRole("button", { name: "Create project" }).click();
    await page.locator("textarea#chat-input:not([disabled])").waitFor();
    await page.getByLabel("Message").fill("Hello?");
    await page.getByLabel("Message").press("Enter");
    const end = page.locator(".transcript .turn-end").first();
    await end.waitFor({ timeout: 30000 });
    seen.end = await end.textContent();
    seen.alerts = await page.getByRole("alert").allTextContents();
    seen.canGoOn = await page.getByText("The agent can go on.").count();
    const check = page.getByRole("button", { name: "Check sign-in" });
    seen.checks = await check.count();
    await check.first().click();
    const answer = page.locator(".notice-actions [role=status]").first();
    await page.getByText(/says it is signed in\.|Still not signed in\.|could not be checked/).waitFor({ timeout: 20000 });
    seen.checked = await answer.textContent();
    await page.screenshot({ path: `${shots}/chat-sign-in-refused.png` });
  } else if (mode === "library") {
    // Two projects of one name in two folders, each opened once.
    const [folderA, folderB, shots] = rest;
    mkdirSync(shots, { recursive: true });
    await page.getByRole("heading", { name: "Welcome to Quillbark" }).waitFor();
    for (const folder of [folderA, folderB]) {
      if (folder === folderB) await page.getByRole("button", { name: "New project" }).click();
      await page.getByLabel("Folder").fill(folder);
      await page.getByLabel("Name").fill("Twin Garden");
      await page.getByRole("button", { name: "Create project" }).click();
      await page.getByRole("heading", { name: "Twin Garden" }).waitFor();
      await page.locator("textarea#chat-input:not([disabled])").waitFor();
      await page.getByRole("button", { name: "Back to projects" }).click();
    }
    await page.getByRole("heading", { name: "Projects" }).waitFor();
    const rows = () => page.locator(".project-row").allTextContents();
    seen.listed = await rows();
    seen.openLabels = await page
      .locator(".project-row button:text-is('Open')")
      .evaluateAll((buttons) => buttons.map((b) => b.getAttribute("aria-label")));
    await page.screenshot({ path: `${shots}/library-same-names.png` });
    // Archived, a project leaves the active list for the archived one, and back.
    const first = seen.openLabels[0].replace(/^Open /, "");
    await page.getByRole("button", { name: `Archive ${first}`, exact: true }).click();
    await page.waitForFunction((n) => document.querySelectorAll(".project-row").length === n - 1, seen.listed.length);
    seen.activeAfterArchive = await rows();
    await page.getByRole("button", { name: "Archived", exact: true }).click();
    await page.getByRole("button", { name: `Unarchive ${first}`, exact: true }).waitFor();
    seen.archived = await rows();
    await page.screenshot({ path: `${shots}/library-archived.png` });
    await page.getByRole("button", { name: `Unarchive ${first}`, exact: true }).click();
    await page.getByText("No archived projects.").waitFor();
    await page.getByRole("button", { name: "Active", exact: true }).click();
    await page.waitForFunction((n) => document.querySelectorAll(".project-row").length === n, seen.listed.length);
    seen.activeAgain = await rows();
  }
  seen.failures = failures;
  console.log(JSON.stringify(seen));
} catch (error) {
  const shown = await page
    ?.locator("main, body")
    .first()
    .innerText({ timeout: 1000 })
    .catch(() => "");
  console.log(JSON.stringify({ error: String(error), failures, shown }));
  process.exitCode = 1;
} finally {
  await browser.close();
}
