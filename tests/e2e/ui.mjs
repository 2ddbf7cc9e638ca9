// Loads the proxy's live page in the system's chromium (headless), waits for it to draw its
// figures and to refresh them once by itself, saves a screenshot and prints what the page shows
// as JSON. Usage: node ui.mjs BASE_URL SCREENSHOT_PATH
import { chromium } from "playwright-core";

const [base, screenshot] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  // Root in a container has no user namespaces for chromium's sandbox.
  args: ["--no-sandbox", "--disable-gpu"],
});
try {
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  const failures = [];
  page.on("pageerror", (e) => failures.push(String(e)));
  page.on("console", (m) => { if (m.type() === "error") failures.push(m.text()); });
  const response = await page.goto(base + "/ui");
  await page.waitForSelector("body[data-loaded]", { timeout: 10000 });
  const first = await page.getAttribute("body", "data-loaded");
  // The page refreshes itself every two seconds: a later stamp proves it.
  await page.waitForFunction((t) => document.body.dataset.loaded !== t, first, { timeout: 10000 });
  if (screenshot) await page.screenshot({ path: screenshot, fullPage: true });
  const shown = await page.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent.trim();
    const rows = (id) => [...document.querySelectorAll(`#${id} tr`)].map((tr) => ({ ...tr.dataset }));
    return {
      requests: text("requests"),
      localShare: text("local-share"),
      savedTitle: text("saved-title"),
      saved: text("saved"),
      savedNote: text("saved-note"),
      fallbacksTotal: text("fallbacks-total"),
      fallbacks: Object.fromEntries([...document.querySelectorAll("#fallbacks tr")].map(
        (tr) => [tr.dataset.reason, tr.lastChild.textContent])),
      localState: text("local-state"),
      ttfb: text("ttfb"),
      overhead: text("overhead"),
      tokens: rows("tokens"),
      decisions: rows("decisions"),
      chartBars: document.querySelectorAll("#chart rect").length,
    };
  });
  shown.status = response.status();
  shown.csp = response.headers()["content-security-policy"] || "";
  shown.refreshed = true;
  shown.errors = failures;
  console.log(JSON.stringify(shown));
} finally {
  await browser.close();
}
