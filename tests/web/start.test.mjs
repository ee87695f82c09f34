// The start sequence, the bridge, the Escape key and the content security policy.
import { test } from "node:test";
import assert from "node:assert/strict";
import { calls, click, dispatch, focused, POLICY, settle, tree, useSession } from "./harness.mjs";

const OFFER = { screen: "sign_in", phase: "offer", lines: [] };
const WORKING = { screen: "install", phase: "working", lines: ["Getting ready…"] };
const CLOSE = { cmd: "shell:close", args: {} };

let s;
let page;

useSession((opened) => {
  s = opened;
  page = opened.page;
});

const headings = () =>
  page.evaluate(() => [...document.querySelectorAll("#app h1")].map((n) => n.textContent));
const stub = (method, value) =>
  page.evaluate(([name, arg]) => window.__stub[name](arg), [method, value]);

test("the page asks for the view once and shows the answer", async () => {
  await s.open({ view: WORKING });
  assert.deepEqual(await calls(page), [{ cmd: "view", args: {} }]);
  assert.deepEqual(await headings(), ["Setting up Velmora"]);
});

test("an event that arrives before the first answer wins over the late answer", async () => {
  await s.open({ view: "hold" });
  await dispatch(page, "view", OFFER);
  assert.deepEqual(await headings(), ["Sign in"]);
  await stub("answerView", WORKING);
  await settle(page);
  assert.deepEqual(await headings(), ["Sign in"]);
  assert.equal(await focused(page), "Sign in");
});

test("a null event before the answer also wins: the page stays empty", async () => {
  await s.open({ view: "hold" });
  await dispatch(page, "view", null);
  await stub("answerView", WORKING);
  await settle(page);
  assert.deepEqual(await tree(page), []);
});

test("a late answer is shown when no event came first, and later events replace it", async () => {
  await s.open({ view: "hold" });
  assert.deepEqual(await tree(page), []);
  await stub("answerView", WORKING);
  await settle(page);
  assert.deepEqual(await headings(), ["Setting up Velmora"]);
  await dispatch(page, "view", OFFER);
  assert.deepEqual(await headings(), ["Sign in"]);
  await dispatch(page, "view", { screen: "follow", phase: "offer", lines: [] });
  assert.deepEqual(await headings(), ["Follow ChatGPT"]);
  assert.equal(await focused(page), "Not now");
});

test("a failed first answer leaves the page empty until the next event", async () => {
  await s.open({ viewFails: true });
  assert.deepEqual(await tree(page), []);
  await dispatch(page, "view", OFFER);
  assert.deepEqual(await headings(), ["Sign in"]);
  assert.deepEqual(s.pageErrors, []);
  assert.deepEqual(await page.evaluate(() => window.__stub.errors), []);
});

test("without the shell's bridge the subscription fails and the page stays empty for good", async () => {
  await s.open({ noBridge: true });
  await settle(page);
  await dispatch(page, "view", OFFER);
  assert.deepEqual(await tree(page), []);
  assert.deepEqual(s.pageErrors, []);
  assert.deepEqual(await page.evaluate(() => window.__stub.errors), []);
});

test("a page without the root element does nothing at all", async () => {
  await s.open({ view: OFFER }, "/fixtures/no-root.html");
  await settle(page);
  await dispatch(page, "view", OFFER);
  await page.keyboard.press("Escape");
  await settle(page);
  assert.deepEqual(await calls(page), []);
  assert.equal(await page.evaluate(() => document.querySelector("main")), null);
  assert.deepEqual(s.pageErrors, []);
});

test("Escape sends a close request, each time, on an empty page and on a screen", async () => {
  await s.open({ view: null });
  await page.keyboard.press("Escape");
  await settle(page);
  assert.deepEqual((await calls(page)).slice(1), [CLOSE]);

  await dispatch(page, "view", OFFER);
  await page.keyboard.press("Escape");
  await page.keyboard.press("Escape");
  await settle(page);
  assert.deepEqual((await calls(page)).slice(1), [CLOSE, CLOSE, CLOSE]);
  // The page itself does not change: the app decides what comes next.
  assert.deepEqual(await headings(), ["Sign in"]);
});

test("other keys send nothing", async () => {
  await s.open({ view: null });
  for (const key of ["a", "Enter", " ", "Tab", "Backspace", "q"]) await page.keyboard.press(key);
  await settle(page);
  assert.deepEqual((await calls(page)).slice(1), []);
});

test("a failed press is neither shown nor retried; pressing again sends again", async () => {
  await s.open({ view: { screen: "sign_in", phase: "failed", lines: ["Timed out."] }, actFails: true });
  const before = await tree(page);
  await click(page, "button");
  await click(page, "button");
  await settle(page);
  assert.deepEqual((await calls(page)).slice(1),
    [{ cmd: "act", args: { action: "retry" } }, { cmd: "act", args: { action: "retry" } }]);
  assert.deepEqual(await tree(page), before);
  assert.deepEqual(s.pageErrors, []);
  assert.deepEqual(await page.evaluate(() => window.__stub.errors), []);
});

test("the bridge library: invoke, listen, unlisten and a failing handler", async () => {
  await s.open({ view: null });
  const result = await page.evaluate(async () => {
    const seen = [];
    const stopFirst = await shell.listen("view", () => {
      seen.push("first");
      throw new Error("a broken handler");
    });
    const stopSecond = await shell.listen("view", (payload) => seen.push(payload));
    await shell.listen("other", () => seen.push("other"));
    // The broken handler keeps the event from no one, and its failure goes to the shell.
    let thrown = null;
    try {
      window.__velmoraDispatch("view", '"one"');
    } catch (error) {
      thrown = error.message;
    }
    stopFirst();
    window.__velmoraDispatch("view", '"two"');
    stopSecond();
    window.__velmoraDispatch("view", '"three"');
    window.__velmoraDispatch("nobody", '"four"');
    const answer = await shell.invoke("act", { action: "later" });
    let refused = null;
    await shell.invoke("nonsense").catch((error) => { refused = error.message; });
    let badHandler = null;
    await shell.listen("view", "not a function").catch((error) => { badHandler = error.name; });
    return { seen, thrown, answer, refused, badHandler };
  });
  assert.deepEqual(result, {
    seen: ["first", "one", "two"],
    thrown: "a broken handler",
    answer: null,
    refused: "not a command: nonsense",
    badHandler: "TypeError",
  });
  assert.deepEqual((await calls(page)).slice(1),
    [{ cmd: "act", args: { action: "later" } }, { cmd: "nonsense", args: {} }]);
  // The dispatch entry point cannot be replaced by anything on the page.
  assert.equal(await page.evaluate(() => {
    try { window.__velmoraDispatch = () => {}; } catch { /* strict callers get an error */ }
    return Object.getOwnPropertyDescriptor(window, "__velmoraDispatch").writable;
  }), false);
});

// The window program hands each event's payload over as its JSON text (tests/gui/window_protocol.py
// runs the real one): it arrives as data, as an answer does.
test("an event's payload arrives as data: \"__proto__\" stays a key, any depth arrives", async () => {
  await s.open({ view: null });
  const deep = (depth) => "[".repeat(depth) + "]".repeat(depth);
  const cases = [
    { name: "__proto__ beside a view", text: '{"screen":"sign_in","phase":"offer","lines":[],' +
      '"__proto__":{"screen":"follow","lines":["x"]}}', heading: "Sign in" },
    { name: "__proto__ alone", text: '{"__proto__":{"screen":"sign_in","phase":"offer"}}',
      heading: null },
    { name: "nested 10,000 deep", heading: "Sign in",
      text: `{"screen":"sign_in","phase":"offer","lines":[],"deep":${deep(10000)}}` },
    { name: "nested 100,000 deep", heading: "Sign in",
      text: `{"screen":"sign_in","phase":"offer","lines":[],"deep":${deep(100000)}}` },
  ];
  for (const { name, text, heading } of cases) {
    await dispatch(page, "view", null);
    const seen = await page.evaluate((payloadText) => {
      let payload;
      const stop = shell.listen("view", (value) => { payload = value; });
      window.__velmoraDispatch("view", payloadText);
      return stop.then((unlisten) => {
        unlisten();
        return {
          ownProto: Object.hasOwn(payload, "__proto__"),
          plain: Object.getPrototypeOf(payload) === Object.prototype,
          screen: payload.screen ?? null,
          polluted: ({}).screen !== undefined || ({}).phase !== undefined,
          heading: document.querySelector("#app h1")?.textContent ?? null,
        };
      });
    }, text);
    assert.deepEqual(seen, {
      ownProto: text.includes("__proto__"),
      plain: true,
      screen: heading === null ? null : "sign_in",
      polluted: false,
      heading,
    }, name);
  }
  assert.deepEqual(s.pageErrors, []);
});

test("a payload the page cannot take is refused to the shell", async () => {
  await s.open({ view: OFFER });
  // No JSON text, or a view whose line the page cannot make text of: thrown, for the shell to
  // report.
  const nested = "[".repeat(100000) + "]".repeat(100000);
  const payloads = ['{"screen":', "", "undefined", null, { screen: "x" },
    `{"screen":"install","phase":"failed","lines":[${nested}]}`];
  const refused = await page.evaluate((texts) => texts.map((text) => {
    try {
      window.__velmoraDispatch("view", text);
      return "taken";
    } catch (error) {
      return error.name;
    }
  }), payloads);
  assert.deepEqual(refused,
    ["SyntaxError", "SyntaxError", "SyntaxError", "TypeError", "TypeError", "RangeError"]);
});

test("the page is served under the policy, which is in force, and breaks none of it", async () => {
  const response = await s.open({ view: { screen: "install", phase: "failed", lines: ["x"] } });
  assert.equal(response.headers()["content-security-policy"], POLICY);
  const screens = [
    WORKING, OFFER,
    { screen: "install", phase: "failed", lines: ["a", "b"] },
    { screen: "sign_in", phase: "working", lines: [] },
    { screen: "sign_in", phase: "browser", lines: ["b"] },
    { screen: "sign_in", phase: "failed", lines: ["c"] },
    { screen: "follow", phase: "offer", lines: [] },
  ];
  for (const view of screens) await dispatch(page, "view", view);
  await settle(page);
  assert.deepEqual(await page.evaluate(() => window.__stub.violations), []);
  // The style sheet applied, so it was allowed.
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector(".screen")).display),
    "flex");

  // The policy is really there, and allows what the page uses only: an inline script, an inline
  // style, a connection and an image, even from the page's own origin, are refused.
  const refused = await page.evaluate(async () => {
    const script = document.createElement("script");
    script.textContent = "window.__inline = true";
    document.head.append(script);
    const styled = document.createElement("div");
    styled.setAttribute("style", "display: none");
    document.body.append(styled);
    const fetched = await fetch("/index.html").then(() => "fetched", (error) => error.name);
    const image = new Image();
    image.src = "/styles.css";
    // Violation reports arrive as tasks of their own.
    for (let waited = 0; window.__stub.violations.length < 4 && waited < 2000; waited += 10) {
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    return {
      ran: window.__inline === true,
      styled: getComputedStyle(styled).display,
      fetched,
      violations: window.__stub.violations.map((v) => v.split(" ")[0]),
    };
  });
  assert.equal(refused.ran, false);
  assert.notEqual(refused.styled, "none");
  assert.equal(refused.fetched, "TypeError");
  assert.deepEqual(refused.violations.sort(),
    ["connect-src", "img-src", "script-src-elem", "style-src-attr"]);
});

test("the document: language, character set, colour schemes, title, style sheet, deferred script, root", async () => {
  await s.open({ noBridge: true });
  const doc = await page.evaluate(() => ({
    lang: document.documentElement.lang,
    charset: document.characterSet,
    schemes: document.querySelector('meta[name="color-scheme"]')?.content,
    title: document.title,
    sheets: [...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => l.getAttribute("href")),
    scripts: [...document.scripts].map((e) => [e.getAttribute("src"), e.defer, e.textContent]),
    body: [...document.body.children].map((e) => [e.tagName, e.id, e.childNodes.length]),
  }));
  assert.deepEqual(doc, {
    lang: "en",
    charset: "UTF-8",
    schemes: "light dark",
    title: "Velmora",
    sheets: ["styles.css"],
    scripts: [["main.js", true, ""]],
    body: [["DIV", "app", 0]],
  });
});
