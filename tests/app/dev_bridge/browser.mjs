// Drives the front end in Chromium through the development bridge.
//   node browser.mjs e2e <frontend> <url> <project folder> <screenshot folder>
//   node browser.mjs call <frontend> <url> <command> <args json>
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
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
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
  console.log(JSON.stringify({ error: String(error), failures }));
  process.exitCode = 1;
} finally {
  await browser.close();
}
