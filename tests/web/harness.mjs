// Shared pieces of the page tests: a local server that serves web/ under the window's content
// security policy, headless Chromium, and a stub of the app's side of the bridge.
import http from "node:http";
import { after, before } from "node:test";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const WEB_DIR = path.resolve(here, "../../web");
const FIXTURE_DIR = path.join(here, "fixtures");

// The window's policy: the page's script and style sheet from its own origin, nothing else (the
// bridge is a script message handler, no request). The build passes the configured one in
// VELMORA_CSP; this copy serves a run by hand.
export const POLICY = process.env.VELMORA_CSP ||
  "default-src 'none'; script-src 'self'; style-src 'self'; base-uri 'none'; form-action 'none'";

export const SIZE = { width: 420, height: 320 };

export const SCREENSHOT_DIR =
  process.env.VELMORA_SCREENSHOT_DIR || path.join(here, "test-results", "screenshots");

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8" };

const FILES = new Map([
  ["/index.html", path.join(WEB_DIR, "index.html")],
  ["/main.js", path.join(WEB_DIR, "main.js")],
  ["/styles.css", path.join(WEB_DIR, "styles.css")],
  ["/fixtures/no-root.html", path.join(FIXTURE_DIR, "no-root.html")],
]);

export async function startServer() {
  const server = http.createServer(async (request, response) => {
    const file = FILES.get(new URL(request.url, "http://127.0.0.1").pathname);
    if (!file) {
      response.writeHead(404, { "Content-Security-Policy": POLICY });
      response.end();
      return;
    }
    try {
      const body = await readFile(file);
      response.writeHead(200, {
        "Content-Type": TYPES[path.extname(file)],
        "Content-Security-Policy": POLICY,
        "Cache-Control": "no-store",
      });
      response.end(body);
    } catch {
      response.writeHead(500);
      response.end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.VELMORA_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
}

// Runs in the page before any of its scripts: stands in for WebKitGTK's script message handler
// with reply ("velmora"), whose postMessage answers with a promise, and records every call. The
// stub's configuration travels in the query string, so one page serves a whole test file.
function installStub() {
  const param = new URLSearchParams(location.search).get("stub");
  const config = param ? JSON.parse(param) : {};
  const stub = {
    calls: [],
    violations: [],
    errors: [],
    settled: 0,
    held: [],
    answerView(value) {
      for (const { resolve } of stub.held.splice(0)) resolve(value);
    },
    failView() {
      for (const { reject } of stub.held.splice(0)) reject(new Error("refused"));
    },
  };
  window.__stub = stub;
  document.addEventListener("securitypolicyviolation", (event) => {
    stub.violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
  window.addEventListener("unhandledrejection", (event) => {
    stub.errors.push(String(event.reason));
  });
  if (config.noBridge) return;

  function answer(message) {
    switch (message.cmd) {
      case "view":
        if (config.view === "hold") {
          return new Promise((resolve, reject) => stub.held.push({ resolve, reject }));
        }
        if (config.viewFails) return Promise.reject(new Error("refused"));
        return Promise.resolve(config.view === undefined ? null : config.view);
      case "act":
        if (config.actFails) return Promise.reject(new Error("act refused"));
        return Promise.resolve(null);
      case "shell:close":
        return Promise.resolve(null);
      default:
        return Promise.reject(new Error(`not a command: ${message.cmd}`));
    }
  }

  const velmora = {
    postMessage(message) {
      // The real handler receives a structured clone.
      stub.calls.push(JSON.parse(JSON.stringify(message)));
      const reply = answer(message);
      // Counted one task later, when the page's own continuation has run as well.
      const done = () => setTimeout(() => { stub.settled += 1; }, 0);
      reply.then(done, done);
      return reply;
    },
  };
  window.webkit = { messageHandlers: { velmora } };
}

// Waits inside the page until the stub has seen the first `view` call ("asked") or until that
// call's answer has been handled ("settled"). Cheaper than waitForFunction, which injects a
// helper script into every new document.
export function until(page, what) {
  return page.evaluate(async (state) => {
    const ready = () => (state === "asked"
      ? window.__stub.calls.some((call) => call.cmd === "view")
      : window.__stub.settled >= 1);
    const limit = Date.now() + 10000;
    while (!ready()) {
      if (Date.now() > limit) throw new Error(`page not ${state} in time`);
      await new Promise((resolve) => setTimeout(resolve, 2));
    }
  }, what);
}

// One browser, one page and one server for a test file.
export async function session(options = {}) {
  const server = await startServer();
  const browser = await launchBrowser();
  const context = await browser.newContext({ viewport: SIZE, ...options });
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(String(error)));
  await page.addInitScript(installStub);
  return {
    server,
    browser,
    page,
    pageErrors,
    // Loads the page with a stub configured by `config` ({view, viewFails, actFails, noBridge};
    // view "hold" keeps the first answer until __stub.answerView) and waits for its start.
    async open(config = {}, file = "/index.html") {
      pageErrors.length = 0;
      const url = `${server.origin}${file}?stub=${encodeURIComponent(JSON.stringify(config))}`;
      const response = await page.goto(url);
      if (config.noBridge || file !== "/index.html") {
        await page.waitForLoadState("load");
      } else if (config.view === "hold") {
        await until(page, "asked");
      } else {
        await until(page, "settled");
      }
      return response;
    },
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

// Clicks a button of the page with the mouse, as a person would.
export async function click(page, selector, index = 0) {
  const box = await page.evaluate(([s, i]) => {
    const rect = document.querySelectorAll(s)[i].getBoundingClientRect();
    return { x: rect.x + rect.width / 2, y: rect.y + rect.height / 2 };
  }, [selector, index]);
  await page.mouse.click(box.x, box.y);
}

export function calls(page) {
  return page.evaluate(() => window.__stub.calls);
}

export async function settle(page) {
  // A task later every pending promise continuation of the page has run.
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
}

// Delivers an event as the window program does: the payload as its JSON text.
export function dispatch(page, event, payload) {
  return page.evaluate(([name, text]) => window.__velmoraDispatch(name, text),
    [event, JSON.stringify(payload)]);
}

// The root's content as plain data: tag, every attribute, and children or text.
export function tree(page) {
  return page.evaluate(() => {
    function describe(node) {
      const out = { tag: node.tagName.toLowerCase(), attrs: {} };
      for (const name of node.getAttributeNames().sort()) out.attrs[name] = node.getAttribute(name);
      if (node.children.length) out.children = [...node.children].map(describe);
      else if (node.textContent !== "") out.text = node.textContent;
      return out;
    }
    return [...document.getElementById("app").children].map(describe);
  });
}

// Builds the expected form of tree(): el("p", {class: "body"}, "text") or with child elements.
export function el(tag, attrs = {}, ...kids) {
  const out = { tag, attrs: Object.fromEntries(Object.entries(attrs).sort(([a], [b]) => (a < b ? -1 : 1))) };
  if (kids.length === 1 && typeof kids[0] === "string") out.text = kids[0];
  else if (kids.length) out.children = kids;
  return out;
}

// Text of the focused element, or null when nothing on the page has the focus.
export function focused(page) {
  return page.evaluate(() => {
    const active = document.activeElement;
    return active && active !== document.body ? active.textContent : null;
  });
}

// One browser session for a whole test file: opened before its first test, closed after its
// last; keep receives it once it is open.
export function useSession(keep, options = {}) {
  let opened;
  before(async () => {
    opened = await session(options);
    keep(opened);
  });
  after(async () => {
    await opened?.close();
  });
}
