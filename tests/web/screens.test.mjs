// The seven screens: what each one builds from a view, its default focus, and what its buttons send.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { calls, click, dispatch, el, focused, settle, tree, useSession } from "./harness.mjs";

const heading = (text) => el("h1", { class: "heading", id: "heading" }, text);
const button = (label, attrs = {}) => el("button", { type: "button", class: "button", ...attrs }, label);
const primary = (label, attrs = {}) => button(label, { class: "button primary", ...attrs });
const spinner = (labelledby) =>
  el("div", { class: "spinner", role: "status", "aria-labelledby": labelledby });
const screen = (content, buttons) =>
  el("main", { class: "screen" }, el("div", { class: "content" }, ...content),
    ...(buttons ? [el("div", { class: "buttons" }, ...buttons)] : []));

const SIGN_IN_SENTENCE = "Add your other computers to your device.";
const FOLLOW_SENTENCE = "Your dial moves to the thread you open in ChatGPT. Velmora reads only the " +
  "ChatGPT window's title, while ChatGPT is in front.";
const TEN_LINES = Array.from({ length: 10 }, (_, i) => `line ${i + 1}`);

// view, expected content of the root, the focused button (null: none), the actions of the buttons.
const CASES = [
  {
    name: "install.working with a step",
    view: { screen: "install", phase: "working", lines: ["Getting ready…"] },
    expect: screen([heading("Setting up Velmora"), spinner("heading body-0"),
      el("p", { class: "body muted", id: "body-0" }, "Getting ready…")]),
    focus: null, actions: [],
  },
  {
    name: "install.working without lines",
    view: { screen: "install", phase: "working", lines: [] },
    expect: screen([heading("Setting up Velmora"), spinner("heading")]),
    focus: null, actions: [],
  },
  {
    name: "install.failed shows the last 4 of 10 lines, oldest first",
    view: { screen: "install", phase: "failed", lines: TEN_LINES },
    expect: screen([heading("Setting up Velmora"),
      el("div", { class: "output", role: "alert", id: "body-0" },
        ...["line 7", "line 8", "line 9", "line 10"].map((t) => el("p", { class: "line" }, t)))],
    [button("Retry")]),
    focus: null, actions: ["retry"],
  },
  {
    name: "install.failed with two lines shows both",
    view: { screen: "install", phase: "failed", lines: ["curl: (6) no host", "exit 6"] },
    expect: screen([heading("Setting up Velmora"),
      el("div", { class: "output", role: "alert", id: "body-0" },
        el("p", { class: "line" }, "curl: (6) no host"), el("p", { class: "line" }, "exit 6"))],
    [button("Retry")]),
    focus: null, actions: ["retry"],
  },
  {
    name: "install.failed without lines keeps an empty box and no description",
    view: { screen: "install", phase: "failed", lines: [] },
    expect: screen([heading("Setting up Velmora"), el("div", { class: "output", role: "alert" })],
      [button("Retry")]),
    focus: null, actions: ["retry"],
  },
  {
    name: "sign_in.offer describes its default button with the sentence",
    view: { screen: "sign_in", phase: "offer", lines: ["not shown"] },
    expect: screen([heading("Sign in"), el("p", { class: "body", id: "body-0" }, SIGN_IN_SENTENCE)],
      [button("Later"), primary("Sign in", { "aria-describedby": "body-0" })]),
    focus: "Sign in", actions: ["later", "sign_in"],
  },
  {
    name: "sign_in.working",
    view: { screen: "sign_in", phase: "working", lines: ["not shown"] },
    expect: screen([heading("Sign in"), spinner("heading")], [button("Cancel")]),
    focus: null, actions: ["cancel"],
  },
  {
    name: "sign_in.browser with a note",
    view: { screen: "sign_in", phase: "browser", lines: ["Waiting for the browser…", "second"] },
    expect: screen([heading("Finish in your browser"),
      el("p", { class: "body muted", id: "body-0" }, "Waiting for the browser…")],
    [button("Cancel")]),
    focus: null, actions: ["cancel"],
  },
  {
    name: "sign_in.browser without lines",
    view: { screen: "sign_in", phase: "browser", lines: [] },
    expect: screen([heading("Finish in your browser")], [button("Cancel")]),
    focus: null, actions: ["cancel"],
  },
  {
    name: "sign_in.failed with an error",
    view: { screen: "sign_in", phase: "failed", lines: ["The code expired.", "second"] },
    expect: screen([heading("Sign in"),
      el("p", { class: "body error", role: "alert", id: "body-0" }, "The code expired.")],
    [primary("Retry", { "aria-describedby": "body-0" })]),
    focus: "Retry", actions: ["retry"],
  },
  {
    name: "sign_in.failed without lines",
    view: { screen: "sign_in", phase: "failed", lines: [] },
    expect: screen([heading("Sign in")], [primary("Retry")]),
    focus: "Retry", actions: ["retry"],
  },
  {
    name: "sign_in.failed with an empty line gives no id and no description",
    view: { screen: "sign_in", phase: "failed", lines: [""] },
    expect: screen([heading("Sign in"), el("p", { class: "body error", role: "alert" })],
      [primary("Retry")]),
    focus: "Retry", actions: ["retry"],
  },
  {
    name: "follow.offer focuses Not now, not the primary Allow",
    view: { screen: "follow", phase: "offer", lines: [] },
    expect: screen([heading("Follow ChatGPT"), el("p", { class: "body", id: "body-0" }, FOLLOW_SENTENCE)],
      [button("Not now", { "aria-describedby": "body-0" }), primary("Allow")]),
    focus: "Not now", actions: ["later", "allow"],
  },
];

let s;
let page;

useSession((opened) => {
  s = opened;
  page = opened.page;
});

const texts = (selector) =>
  page.evaluate((sel) => [...document.querySelectorAll(sel)].map((n) => n.textContent), selector);

describe("each screen, as the first answer", () => {
  for (const c of CASES) {
    test(c.name, async () => {
      await s.open({ view: c.view });
      assert.deepEqual(await tree(page), [c.expect]);
      assert.equal(await focused(page), c.focus);
      assert.deepEqual(await calls(page), [{ cmd: "view", args: {} }]);

      // Each button sends its action and the page does not change by itself.
      assert.equal((await texts("button")).length, c.actions.length);
      for (let i = 0; i < c.actions.length; i += 1) await click(page, "button", i);
      await settle(page);
      assert.deepEqual((await calls(page)).slice(1),
        c.actions.map((action) => ({ cmd: "act", args: { action } })));
      assert.deepEqual(await tree(page), [c.expect]);
      assert.deepEqual(s.pageErrors, []);
    });
  }
});

test("an event builds the same screens as an answer", async () => {
  await s.open({ view: null });
  assert.deepEqual(await tree(page), []);
  for (const c of CASES) {
    await dispatch(page, "view", c.view);
    assert.deepEqual(await tree(page), [c.expect], c.name);
    assert.equal(await focused(page), c.focus, c.name);
  }
});

test("Return and Space press the default button", async () => {
  await s.open({ view: { screen: "follow", phase: "offer", lines: [] } });
  await page.keyboard.press("Enter");
  await dispatch(page, "view", { screen: "sign_in", phase: "offer", lines: [] });
  await page.keyboard.press(" ");
  await settle(page);
  assert.deepEqual((await calls(page)).slice(1),
    [{ cmd: "act", args: { action: "later" } }, { cmd: "act", args: { action: "sign_in" } }]);
});

describe("views that have no screen empty the page", () => {
  const NONE = [
    ["follow.failed", { screen: "follow", phase: "failed", lines: ["x"] }],
    ["install.offer", { screen: "install", phase: "offer", lines: [] }],
    ["null", null],
    ["a string", "install.working"],
    ["no phase", { screen: "install", lines: [] }],
    ["a key of the object prototype", { screen: "constructor", phase: "", lines: [] }],
    ["a capitalised screen", { screen: "Install", phase: "working", lines: [] }],
  ];
  for (const [name, view] of NONE) {
    test(name, async () => {
      await s.open({ view: { screen: "sign_in", phase: "offer", lines: [] } });
      assert.equal(await focused(page), "Sign in");
      await dispatch(page, "view", view);
      assert.deepEqual(await tree(page), []);
      assert.equal(await focused(page), null);
      assert.deepEqual(s.pageErrors, []);
    });
  }
});

test("texts of lines are shown literally, never as markup", async () => {
  const hostile = '<img src=x onerror="window.__ran=1"><b>bold</b> &amp; <script>window.__ran=2</script>';
  await s.open({ view: null });
  const views = [
    ["install", "working", ".body.muted"],
    ["install", "failed", ".line"],
    ["sign_in", "browser", ".body.muted"],
    ["sign_in", "failed", ".body.error"],
  ];
  for (const [name, phase, selector] of views) {
    await dispatch(page, "view", { screen: name, phase, lines: [hostile] });
    assert.deepEqual(await texts(selector), [hostile], `${name}.${phase}`);
    assert.deepEqual(await texts("#app img, #app b, #app script"), [], `${name}.${phase}`);
  }
  await settle(page);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
});

test("lines keep their white space and order", async () => {
  const lines = ["  indented", "a\ttab", "", "last  two  spaces"];
  await s.open({ view: { screen: "install", phase: "failed", lines } });
  assert.deepEqual(await texts(".line"), lines);
});
