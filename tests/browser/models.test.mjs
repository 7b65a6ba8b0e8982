// The fetch button against a provider's model list served on 127.0.0.1: suggestions, the one case
// that fills the model field, the message, and the button's own state around the call.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, it } from "node:test";
import { message, startModelServer, startSession } from "./support.mjs";

const READ = "已读取模型列表（尚未试过对话）";
const countText = (n) => `，共 ${n} 个模型。点击模型输入框选择，或输入供应商提供的 ID。`;

describe("fetch models", () => {
  let session;
  let provider;
  let page;

  const list = (...ids) => () => ({ body: { data: ids.map((id) => ({ id })) } });
  const suggestions = () => page.evaluate(() => [...document.querySelectorAll("#models option")].map((o) => o.value));
  const button = () =>
    page.evaluate(() => {
      const fetchButton = document.getElementById("fetch-models");
      return [fetchButton.disabled, fetchButton.textContent];
    });

  before(async () => {
    provider = await startModelServer(list());
    session = await startSession();
    page = session.page;
  });

  beforeEach(async () => {
    await page.fill("#base", provider.base);
    await page.fill("#key", "  sk-live-1  ");
    await page.fill("#model", "");
  });

  after(async () => {
    await session?.close();
    await provider?.close();
  });

  it("fills an empty model field when exactly one ID comes back", async () => {
    provider.setReply(list("solo-model"));
    await page.click("#fetch-models");
    assert.equal(await message(page, READ + countText(1)), false);
    assert.equal(await page.inputValue("#model"), "solo-model");
    assert.deepEqual(await suggestions(), ["solo-model"]);
    assert.deepEqual(provider.requests.at(-1), { url: "/v1/models", authorization: "Bearer sk-live-1" });
  });

  it("only suggests several IDs, in the order the program returns them", async () => {
    provider.setReply(list("zeta", "alpha", "mid"));
    await page.click("#fetch-models");
    await message(page, READ + countText(3));
    assert.equal(await page.inputValue("#model"), "");
    assert.deepEqual(await suggestions(), ["alpha", "mid", "zeta"]);
  });

  it("never changes a model field that holds text", async () => {
    provider.setReply(list("solo-model"));
    await page.fill("#model", "my-own");
    await page.click("#fetch-models");
    await message(page, READ + countText(1));
    assert.equal(await page.inputValue("#model"), "my-own");
  });

  it("keeps the earlier suggestions and restores the button after a failure", async () => {
    provider.setReply(list("kept-a", "kept-b"));
    await page.click("#fetch-models");
    await message(page, READ + countText(2));

    let release;
    const held = new Promise((resolve) => (release = resolve));
    // The provider holds its answer until the button's in-flight state has been seen.
    provider.setReply(async () => {
      await held;
      return { status: 401, body: { error: "bad key" } };
    });
    await page.click("#fetch-models");
    assert.deepEqual(await button(), [true, "读取中…"]);
    release();
    assert.equal(
      await message(page, "模型列表：服务拒绝了 API 密钥（HTTP 401）；请核对密钥是否完整、有效，且有权使用该服务。服务返回：bad key"),
      true,
    );
    assert.deepEqual(await button(), [false, "获取模型 ↗"]);
    assert.deepEqual(await suggestions(), ["kept-a", "kept-b"]);
  });
});

describe("fetch models in preview mode", () => {
  it("offers the one demonstration model without asking any provider", async () => {
    const { page, close } = await startSession({ preview: true });
    try {
      await page.click("#fetch-models");
      assert.equal(await message(page, "界面演示数据，未访问任何模型服务" + countText(1)), false);
      assert.equal(await page.inputValue("#model"), "preview-model");
    } finally {
      await close();
    }
  });
});
