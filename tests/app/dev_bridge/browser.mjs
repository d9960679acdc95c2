// Drives the front end in Chromium through the development bridge.
//   node browser.mjs e2e <frontend> <url> <project folder> <screenshot folder>
//   node browser.mjs call <frontend> <url> <command> <args json>
//   node browser.mjs chat <frontend> <url> <project folder> <screenshot folder>
//   node browser.mjs keep <frontend> <url> <project folder> <screenshot folder>
//   node browser.mjs resume|interrupted <frontend> <url> <screenshot folder>
//   node browser.mjs midturn <frontend> <url>
//   node browser.mjs window <frontend> <url> <project name> <message>
//   node browser.mjs agent <frontend> <url> <project folder> <screenshot folder> <agent name>
//       <transport: stream-json|acp|-> <message> <allow: 1|0> <screenshot prefix> <follow-up|->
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
try {
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on("pageerror", (error) => failures.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error") failures.push(`console: ${message.text()}`);
  });
  await page.goto(url);

  if (mode === "call") {
    const [command, argsJson] = rest;
    await page.waitForFunction(() => window.__quillbark_ipc !== undefined);
    const reply = await page.evaluate(
      ([cmd, args]) =>
        new Promise((resolve) => {
          const ipc = window.__quillbark_ipc;
          ipc.setReceiver((text) => {
            const message = JSON.parse(text);
            if (message.kind === "reply" && message.id === 999001) resolve(message);
          });
          ipc.post(JSON.stringify({ kind: "invoke", id: 999001, cmd, args: JSON.parse(args) }));
        }),
      [command, argsJson],
    );
    console.log(JSON.stringify(reply));
  } else if (mode === "chat") {
    const [folder, shots] = rest;
    mkdirSync(shots, { recursive: true });
    const seen = {};
    await page.getByRole("heading", { name: "Welcome to Quillbark" }).waitFor();
    await page.getByLabel("Folder").fill(folder);
    await page.getByLabel("Name").fill("Chat Garden");
    await page.getByRole("button", { name: "Create project" }).click();
    await page.getByRole("heading", { name: "Chat Garden" }).waitFor();
    await page.locator(".engine-badge:not(:has(.spinner))").waitFor();
    seen.engine = await page.locator(".engine-badge").textContent();
    const input = page.getByLabel("Message");
    const transcript = page.locator(".transcript");

    // The first message starts a session; the answer streams in and the turn ends.
    await input.fill("Hello! Who are you?");
    await input.press("Enter");
    await page.locator(".status-line .spinner").waitFor();
    seen.progress = await page.locator(".status-line").textContent();
    await transcript.locator(".turn-end").first().waitFor({ timeout: 20000 });
    // The first agent bubble is the project's welcome.
    seen.answer = await transcript.locator(".bubble-agent").last().textContent();
    seen.firstEnd = await transcript.locator(".turn-end").first().textContent();
    await page.screenshot({ path: `${shots}/6-chat-answer.png` });

    // A follow-up: the agent asks to write a file; the user allows it.
    await input.fill("Make a file that greets the player.");
    await page.getByRole("button", { name: "Send" }).click();
    const allow = page.getByRole("button", { name: "Allow" });
    await allow.waitFor({ timeout: 20000 });
    seen.permission = await page.locator(".card-prompt").first().textContent();
    await page.screenshot({ path: `${shots}/7-chat-permission.png` });
    await allow.click();
    await transcript.locator(".card-status", { hasText: "Allowed" }).waitFor();

    // The next prompt waits in the chat; a second window shows the same
    // conversation with it waiting, and answered there, it leaves both.
    await allow.waitFor({ timeout: 20000 });
    const other = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    other.on("pageerror", (error) => failures.push(`other page error: ${error.message}`));
    await other.goto(url);
    await other.getByRole("button", { name: "Open Chat Garden" }).click();
    const waitingCard = other
      .locator(".transcript .card-prompt")
      .filter({ has: other.getByRole("button", { name: "Allow" }) });
    await waitingCard.waitFor({ timeout: 10000 });
    seen.waiting = await waitingCard.textContent();
    await other.screenshot({ path: `${shots}/8-waiting-prompts.png` });
    await waitingCard.getByRole("button", { name: "Allow" }).click();
    await other.locator(".transcript .card-status", { hasText: "Allowed" }).waitFor({ timeout: 10000 });
    await transcript.locator(".card-status", { hasText: "Answered" }).waitFor({ timeout: 10000 });
    await other.close();

    // The agent asks a question; the user picks an answer.
    const question = transcript.getByRole("region", { name: "Question from the agent" });
    await question.waitFor({ timeout: 20000 });
    await question.getByRole("button", { name: /^Teal/ }).click();
    await question.getByRole("button", { name: "Answer" }).click();
    await question.locator(".card-status", { hasText: "Answered" }).waitFor();

    // The turn runs on; Stop ends it.
    // The agent went on past its question: the next reply is on its way.
    await question.and(page.locator("[data-taken=true]")).waitFor({ timeout: 20000 });
    const stop = page.getByRole("button", { name: "Stop" });
    await stop.click();
    await transcript.locator(".turn-end", { hasText: "Stopped" }).waitFor({ timeout: 15000 });
    seen.ends = await transcript.locator(".turn-end").allTextContents();
    seen.sendEnabled = await page.getByRole("button", { name: "Send" }).isVisible();
    await page.screenshot({ path: `${shots}/9-chat-stopped.png` });
    seen.alerts = await page.getByRole("alert").allTextContents();
    seen.failures = failures;
    console.log(JSON.stringify(seen));
  } else if (mode === "agent") {
    // A new project with the given agent: one turn, its permission allowed.
    const [folder, shots, agentName, transport, message, allow, prefix, followUp] = rest;
    mkdirSync(shots, { recursive: true });
    const seen = {};
    await page.getByRole("heading", { name: "Welcome to Quillbark" }).waitFor();
    const codex = page.locator(".agent-choice", { hasText: "Codex" });
    seen.codex = await codex.locator(".hint").textContent();
    seen.codexEnabled = await codex.getByRole("radio").isEnabled();
    const choice = page.locator(".agent-choice", { hasText: agentName });
    await choice.getByRole("radio").check();
    // The chosen agent's sign-in state has been told.
    await page.waitForFunction(
      (name) =>
        [...document.querySelectorAll(".agent-choice")].some(
          (c) => c.textContent.includes(name) && /signed in|sign-in unknown|not signed in/i.test(c.textContent),
        ),
      agentName,
      { timeout: 30000 },
    );
    seen.agentState = await choice.locator(".hint").textContent();
    if (transport !== "-") {
      const select = page.locator("#gemini-transport:not([disabled])");
      await select.selectOption(transport);
      await page.locator('#gemini-transport[aria-busy="false"]').waitFor();
    }
    await page.screenshot({ path: `${shots}/${prefix}-picker.png` });
    await page.getByLabel("Folder").fill(folder);
    await page.getByLabel("Name").fill("Agent Garden");
    await page.getByRole("button", { name: "Create project" }).click();
    await page.getByRole("heading", { name: "Agent Garden" }).waitFor();
    await page.locator(".engine-badge:not(:has(.spinner))").waitFor();
    const transcript = page.locator(".transcript");
    // The stored conversation, with its agent, is read back before the chat takes a message.
    await transcript.getByText("Welcome to your new project.", { exact: false }).waitFor();
    seen.chatAgent = await page.locator("#chat-agent option:checked").textContent();
    const input = page.getByLabel("Message");
    await input.fill(message);
    await input.press("Enter");
    if (allow === "1") {
      const allowButton = page.getByRole("button", { name: "Allow" });
      await Promise.race([
        allowButton.waitFor({ timeout: 60000 }),
        transcript.locator(".turn-end").first().waitFor({ timeout: 60000 }),
      ]);
      if (!(await allowButton.isVisible())) throw new Error(`no permission asked: ${await transcript.textContent()}`);
      seen.permission = await page.locator(".card-prompt").first().textContent();
      await page.screenshot({ path: `${shots}/${prefix}-permission.png` });
      await allowButton.click();
      await transcript.locator(".card-status", { hasText: "Allowed" }).waitFor();
    }
    await transcript.locator(".turn-end").first().waitFor({ timeout: 60000 });
    seen.answer = await transcript.locator(".bubble-agent").last().textContent();
    seen.end = await transcript.locator(".turn-end").first().textContent();
    await page.screenshot({ path: `${shots}/${prefix}-answer.png` });
    if (followUp !== "-") {
      await input.fill(followUp);
      await input.press("Enter");
      await transcript.locator(".turn-end").nth(1).waitFor({ timeout: 60000 });
      seen.after = await transcript.locator(":scope > *").allTextContents();
      await page.screenshot({ path: `${shots}/${prefix}-follow-up.png` });
    }
    seen.alerts = await page.getByRole("alert").allTextContents();
    seen.failures = failures;
    console.log(JSON.stringify(seen));
  } else if (["keep", "resume", "midturn", "interrupted"].includes(mode)) {
    const seen = {};
    const transcript = page.locator(".transcript");
    const input = page.getByLabel("Message");
    const shown = () => transcript.locator(":scope > *").allTextContents();
    const ended = () => transcript.locator(".turn-end").count();
    const openGarden = async () => {
      await page.getByRole("button", { name: "Open Keep Garden" }).click();
      await page.getByRole("heading", { name: "Keep Garden" }).waitFor();
      await page.locator(".engine-badge:not(:has(.spinner))").waitFor();
    };
    const say = async (text) => {
      await input.fill(text);
      await input.press("Enter");
    };
    if (mode === "keep") {
      const [folder, shots] = rest;
      mkdirSync(shots, { recursive: true });
      await page.getByRole("heading", { name: "Welcome to Quillbark" }).waitFor();
      await page.getByLabel("Folder").fill(folder);
      await page.getByLabel("Name").fill("Keep Garden");
      await page.getByRole("button", { name: "Create project" }).click();
      await page.getByRole("heading", { name: "Keep Garden" }).waitFor();
      await page.locator(".engine-badge:not(:has(.spinner))").waitFor();
      await transcript.getByText("Welcome to your new project.", { exact: false }).waitFor();
      seen.opened = await shown();
      await say("Remember the word PUMPKIN.");
      await transcript.locator(".turn-end").first().waitFor({ timeout: 20000 });
      seen.before = await shown();
      await page.screenshot({ path: `${shots}/10-chat-before-leaving.png` });
      // Leave the project and open it again in the same window.
      await page.getByRole("button", { name: "Back to projects" }).click();
      await page.getByRole("heading", { name: "Projects" }).waitFor();
      await openGarden();
      await transcript.getByText("Remember the word PUMPKIN.").waitFor({ timeout: 10000 });
      seen.reopened = await shown();
      await page.screenshot({ path: `${shots}/11-chat-reopened.png` });
    } else if (mode === "resume") {
      const [shots] = rest;
      await openGarden();
      await transcript.getByText("Remember the word PUMPKIN.").waitFor({ timeout: 10000 });
      seen.restored = await shown();
      await page.screenshot({ path: `${shots}/12-chat-after-restart.png` });
      const before = await ended();
      await say("Which word did I ask you to remember?");
      await page.waitForFunction(
        (n) => document.querySelectorAll(".transcript .turn-end").length > n,
        before,
        { timeout: 20000 },
      );
      seen.after = await shown();
      await page.screenshot({ path: `${shots}/13-chat-continued.png` });
    } else if (mode === "midturn") {
      await openGarden();
      await transcript.getByText("Remember the word PUMPKIN.").waitFor({ timeout: 10000 });
      await say("Tell me a very long story.");
      // The agent has begun answering: the user's text and the turn are on their way.
      await page.locator(".status-line .spinner").waitFor();
      await page.waitForTimeout(1500);
      seen.midturn = await shown();
    } else {
      const [shots] = rest;
      await openGarden();
      await transcript.getByText("Tell me a very long story.").waitFor({ timeout: 10000 });
      seen.restored = await shown();
      seen.sendEnabled = await page.getByRole("button", { name: "Send" }).isVisible();
      await page.screenshot({ path: `${shots}/14-chat-interrupted.png` });
      const before = await ended();
      await say("Are you still there?");
      await page.waitForFunction(
        (n) => document.querySelectorAll(".transcript .turn-end").length > n,
        before,
        { timeout: 30000 },
      );
      seen.after = await shown();
      await page.screenshot({ path: `${shots}/15-chat-fresh-conversation.png` });
    }
    seen.alerts = await page.getByRole("alert").allTextContents();
    seen.failures = failures;
    console.log(JSON.stringify(seen));
  } else if (mode === "window") {
    // The real window's page, driven through the development bridge.
    const [name, message] = rest;
    await page.waitForFunction(() => window.__quillbark_ipc !== undefined);
    let next = 999100;
    const inWindow = (script) =>
      page.evaluate(
        ([id, body]) =>
          new Promise((resolve) => {
            const ipc = window.__quillbark_ipc;
            ipc.setReceiver((text) => {
              const m = JSON.parse(text);
              if (m.kind === "reply" && m.id === id) resolve(m.ok ? m.value : { error: m.error });
            });
            ipc.post(JSON.stringify({ kind: "invoke", id, cmd: "plugin:dev|window_eval", args: { script: body } }));
          }),
        [next++, script],
      );
    const until = async (script, what, limit = 20000) => {
      const deadline = Date.now() + limit;
      for (;;) {
        const value = await inWindow(script);
        if (value === true) return;
        if (Date.now() > deadline) throw new Error(`the window never showed ${what}: ${JSON.stringify(value)}`);
        await new Promise((r) => setTimeout(r, 250));
      }
    };
    const items = `return [...document.querySelectorAll(".transcript > *")].map((e) => e.textContent);`;
    const seen = {};
    await until(`return !!document.querySelector('button[aria-label=${JSON.stringify(`Open ${name}`)}]');`, "the library");
    await inWindow(`document.querySelector('button[aria-label=${JSON.stringify(`Open ${name}`)}]').click(); return true;`);
    await until(`return !!document.querySelector("textarea#chat-input") && !document.querySelector("textarea#chat-input").disabled && document.querySelectorAll(".transcript > *").length > 1;`, "the restored chat");
    seen.restored = await inWindow(items);
    // Leave and come back in the real window too.
    await inWindow(`document.querySelector('button[aria-label="Back to projects"]').click(); return true;`);
    await until(`return !!document.querySelector('button[aria-label=${JSON.stringify(`Open ${name}`)}]');`, "the library again");
    await inWindow(`document.querySelector('button[aria-label=${JSON.stringify(`Open ${name}`)}]').click(); return true;`);
    await until(`return document.querySelectorAll(".transcript > *").length > 1 && !document.querySelector("textarea#chat-input").disabled;`, "the chat again");
    seen.reopened = await inWindow(items);
    const ends = `document.querySelectorAll(".transcript .turn-end").length`;
    const before = await inWindow(`return ${ends};`);
    await inWindow(`
      const box = document.querySelector("textarea#chat-input");
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(box, ${JSON.stringify(message)});
      box.dispatchEvent(new Event("input", { bubbles: true }));
      await new Promise((r) => setTimeout(r, 50));
      document.querySelector("form.composer").requestSubmit();
      return true;`);
    await until(`return ${ends} > ${before};`, "the answer", 30000);
    seen.after = await inWindow(items);
    seen.failures = failures;
    console.log(JSON.stringify(seen));
  } else {
    const [folder, shots] = rest;
    mkdirSync(shots, { recursive: true });
    const seen = {};
    // A first run: the library steers to creating a project.
    await page.getByRole("heading", { name: "Welcome to Quillbark" }).waitFor();
    await page.screenshot({ path: `${shots}/1-first-run.png` });

    // A refusal of the back end is shown as it words it, and nothing is made.
    await page.getByLabel("Folder").fill(`${folder}/../elsewhere`);
    await page.getByLabel("Name").fill("Star Garden");
    await page.getByRole("button", { name: "Create project" }).click();
    seen.refusal = await page.getByRole("alert").textContent();
    await page.screenshot({ path: `${shots}/2-refused.png` });

    // Created in the chosen folder, the project opens at once.
    await page.getByLabel("Folder").fill(folder);
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: "Star Garden" }).waitFor();
    await page.locator(".engine-badge:not(:has(.spinner))").waitFor();
    seen.engine = await page.locator(".engine-badge").textContent();
    seen.projectNotices = await page.getByRole("alert").allTextContents();
    await page.screenshot({ path: `${shots}/3-project.png` });

    // Back in the library the project is listed and opens again, by keyboard.
    await page.getByRole("button", { name: "Back to projects" }).click();
    await page.getByRole("heading", { name: "Projects" }).waitFor();
    seen.listed = await page.locator(".project-row").allTextContents();
    await page.screenshot({ path: `${shots}/4-library.png` });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.screenshot({ path: `${shots}/5-library-dark.png` });
    await page.emulateMedia({ colorScheme: "light" });
    await page.getByRole("button", { name: "Open Star Garden" }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: "Star Garden" }).waitFor();
    seen.reopened = true;
    seen.failures = failures;
    console.log(JSON.stringify(seen));
  }
} catch (error) {
  // What the page showed when the step failed, to tell why.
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
